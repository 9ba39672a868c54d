// The manifest request and the two HTTP clients of the update client.
#include "update/fetch.h"

#include <chrono>

#include "update/manifest.h"
#include "update/urls.h"

namespace korvel::update {

using namespace std::chrono_literals;

http::HttpClient& manifestClient() {
  static http::HttpClient client(10s);
  return client;
}

http::HttpClient& blobClient() {
  static http::HttpClient client(600s);
  return client;
}

Result<Manifest> fetch(const std::string& base, http::HttpClient& client) {
  const std::string url = manifestUrl(base);
  auto resp = client.get(url);
  if (!resp) return fail(resp.error());
  http::HttpResponse& body = **resp;  // closed when resp goes, on every way out
  if (body.status() != 200) return fail(url + ": " + body.statusText());
  Result<Manifest> m = decodeManifest([&body](std::span<char> buf) { return body.read(buf); });
  if (!m) return fail(Error::prefixed(url, m.error()));
  if (m->Version.empty()) return fail(url + ": empty version");
  // The reader stops at the end of the value, before the end of the body (a chunked body's last
  // chunk, a gzip trailer): read that too, so that the blobs can follow on this connection.
  body.dropRest();
  return m;
}

Result<Manifest> Fetch(const std::string& base) { return fetch(base); }

}  // namespace korvel::update
