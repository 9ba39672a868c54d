// The manifest fetch of a program with release keys: statement first, then the manifest it
// signs, by its digest, read no further than its signed size.
#include "update/release.h"

#include <chrono>

#include "platform/sha256.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/statement.h"
#include "update/urls.h"

namespace korvel::update {
namespace {

// GETs url and reads its body, at most cap bytes of it. With overLimit set, a body longer than
// cap fails with "URL: <overLimit>"; without it the rest is never read.
Result<std::string> getBody(http::HttpClient& client, const std::string& url, std::size_t cap,
                            const char* overLimit) {
  auto resp = client.get(url);
  if (!resp) return fail(resp.error());
  http::HttpResponse& body = **resp;
  if (body.status() != 200) return fail(url + ": " + body.statusText());
  std::string out;
  char buf[16 * 1024];
  const std::size_t want = overLimit ? cap + 1 : cap;
  while (out.size() < want) {
    std::span<char> room(buf, std::min(sizeof buf, want - out.size()));
    Result<std::size_t> n = body.read(room);
    if (!n) return fail(Error::prefixed(url, n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (overLimit && out.size() > cap) return fail(url + ": " + overLimit);
  body.dropRest();  // the end of its framing, so that the connection carries the next request
  return out;
}

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<Manifest> fetchRelease(const std::string& base, const std::string& dir,
                              std::span<const ReleaseKey> keys, http::HttpClient& client,
                              std::int64_t now) {
  if (keys.empty()) return fetch(base, client);

  const std::string sigUrl = statementUrl(base);
  Result<std::string> sigBody =
      getBody(client, sigUrl, kStatementCap, "statement larger than 4096 bytes");
  if (!sigBody) return fail(sigBody.error());
  Result<Statement> st = decodeStatement(*sigBody);
  if (!st) return fail(Error::prefixed(sigUrl, st.error()));
  removeStaleSequenceTemps(dir);
  Result<std::uint64_t> accepted = readAcceptedSequence(dir);
  if (!accepted) return fail(accepted.error());
  if (Status ok = checkStatement(*st, keys, now, *accepted); !ok)
    return fail(Error::prefixed(sigUrl, ok.error()));

  const std::string url = snapshotUrl(base, st->manifestSha256);
  Result<std::string> bytes = getBody(client, url, st->manifestSize, nullptr);
  if (!bytes) return fail(bytes.error());
  platform::Sha256 digest;
  digest.update(*bytes);
  if (bytes->size() != st->manifestSize || digest.hexDigest() != st->manifestSha256)
    return fail(url + ": manifest does not match its signed digest");
  Result<Manifest> m = decodeManifest(*bytes);
  if (!m) return fail(Error::prefixed(url, m.error()));
  if (m->Version.empty()) return fail(url + ": empty version");
  m->Signed = true;

  // Recorded before the sync: a sync that fails half way (a cut connection is enough) must not
  // leave the door open to an older release than the one whose files are partly in place.
  if (st->sequence > *accepted) {
    if (Status s = recordAcceptedSequence(dir, st->sequence); !s)
      return fail(Error::prefixed("record release sequence", s.error()));
  }
  return m;
}

Result<Manifest> FetchRelease(const std::string& base, const std::string& dir,
                              std::span<const ReleaseKey> keys) {
  return fetchRelease(base, dir, keys, manifestClient(), nowSeconds());
}

}  // namespace korvel::update
