// The update client: the manifest fetch, signed or not, and the directory sync.
#include "update/updater.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/winpath.h"
#include "platform/sha256.h"
#include "update/blob_limit.h"
#include "update/debris.h"
#include "update/download.h"
#include "update/first_pass.h"
#include "update/release_state.h"
#include "update/urls.h"

namespace korvel::update {

using namespace std::chrono_literals;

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

// The manifest at url, read no further than size bytes, decoded only when it is the one with
// that size and digest.
Result<Manifest> signedManifest(http::HttpClient& client, const std::string& url,
                                std::uint64_t size, const std::string& sha256) {
  Result<std::string> bytes = getBody(client, url, size, nullptr);
  if (!bytes) return fail(bytes.error());
  platform::Sha256 digest;
  digest.update(*bytes);
  if (bytes->size() != size || digest.hexDigest() != sha256)
    return fail(url + ": manifest does not match its signed digest");
  Result<Manifest> m = decodeManifest(*bytes);
  if (!m) return fail(Error::prefixed(url, m.error()));
  if (m->Version.empty()) return fail(url + ": empty version");
  m->Signed = true;
  return m;
}

// The unsigned manifest, base + "/windows-amd64/manifest.json".
Result<Manifest> plainManifest(http::HttpClient& client, const std::string& base) {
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

// The process's two clients, made on first use; they share one connection pool.
http::HttpClient& processManifestClient() {
  static http::HttpClient client(10s);
  return client;
}

http::HttpClient& processBlobClient() {
  static http::HttpClient client(600s);
  return client;
}

}  // namespace

Updater::Updater() : Updater(UpdaterParts{}) {}

Updater::Updater(UpdaterParts parts)
    : keys_(parts.keys),
      manifestClient_(parts.manifestClient ? *parts.manifestClient : processManifestClient()),
      blobClient_(parts.blobClient ? *parts.blobClient : processBlobClient()),
      now_(parts.now ? std::move(parts.now) : nowSeconds),
      observer_(parts.observer) {}

Result<Manifest> Updater::Fetch(const std::string& base, const std::string& dir) const {
  http::HttpClient& client = manifestClient_;
  if (keys_.empty()) return plainManifest(client, base);
  const std::span<const ReleaseKey> keys = keys_;
  const std::int64_t now = now_();

  const std::string sigUrl = statementUrl(base);
  Result<std::string> sigBody =
      getBody(client, sigUrl, kStatementCap, "statement larger than 4096 bytes");
  if (!sigBody) return fail(sigBody.error());
  Result<Statement> st = decodeStatement(*sigBody);
  if (!st) return fail(Error::prefixed(sigUrl, st.error()));
  removeStaleSequenceTemps(dir);
  Result<std::uint64_t> accepted = readAcceptedSequence(dir);
  if (!accepted) return fail(accepted.error());
  Result<std::optional<InstalledRelease>> installed = readInstalledRelease(dir);
  if (!installed) return fail(installed.error());

  // A genuine, unexpired statement older than the installed release: a cache edge or a mirror that
  // has not caught up yet. Its release is never installed; the folder is brought into line with
  // the installed one, fetched by the digest recorded when it was accepted (a snapshot never
  // changes, and its digest is checked again). Without a record of that release (an install last
  // updated by an earlier setup, or a record left behind by one), it is refused as it always was.
  const std::optional<InstalledRelease>& rec = *installed;
  if (st->sequence < *accepted && rec && rec->sequence == *accepted) {
    if (Status ok = checkStatement(*st, keys, now, 0); !ok)
      return fail(Error::prefixed(sigUrl, ok.error()));
    Result<Manifest> m = signedManifest(client, snapshotUrl(base, rec->manifestSha256),
                                        rec->manifestSize, rec->manifestSha256);
    if (!m) return fail(m.error());
    m->OlderOffered = st->sequence;
    m->InstalledSequence = *accepted;
    return m;
  }
  if (Status ok = checkStatement(*st, keys, now, *accepted); !ok)
    return fail(Error::prefixed(sigUrl, ok.error()));

  Result<Manifest> m = signedManifest(client, snapshotUrl(base, st->manifestSha256),
                                      st->manifestSize, st->manifestSha256);
  if (!m) return fail(m.error());

  // Recorded before the sync: a sync that fails half way (a cut connection is enough) must not
  // leave the door open to an older release than the one whose files are partly in place. The
  // release's record goes first: it counts only while its sequence is the accepted one, so a stop
  // between the two writes leaves a record that is not used.
  const InstalledRelease current{st->sequence, st->manifestSha256, st->manifestSize};
  if (!rec || *rec != current) {
    if (Status s = recordInstalledRelease(dir, current); !s)
      return fail(Error::prefixed("record release", s.error()));
  }
  if (st->sequence > *accepted) {
    if (Status s = recordAcceptedSequence(dir, st->sequence); !s)
      return fail(Error::prefixed("record release sequence", s.error()));
  }
  return m;
}

SyncResult Updater::SyncDir(const Manifest& m, const std::string& base, const std::string& root,
                            std::function<void(std::string_view)> log) const {
  if (!log) log = [](std::string_view) {};
  SyncObserver quiet;
  SyncObserver& told = observer_ ? *observer_ : quiet;

  Result<std::vector<std::size_t>> todo =
      firstPass(m, root, m.Files.empty() ? 1 : hashWorkers(root), told);
  if (!todo) return {0, todo.error()};
  removeDebris(m, root);
  if (todo->empty()) return {};

  const std::vector<std::string> listedTemps = listedTempPaths(m, root);
  const int total = static_cast<int>(todo->size());
  log("downloading " + std::to_string(total) + " file(s)...");
  std::int64_t todoBytes = 0;
  for (std::size_t i : *todo) todoBytes = addSizes(todoBytes, m.Files[i].Size);
  told.planned(todoBytes);
  for (int i = 0; i < total; ++i) {
    const File& f = m.Files[(*todo)[i]];
    const std::string dst = winpath::join(root, checkedRel(f));
    told.started(i + 1, total, f);
    const std::optional<std::int64_t> cap = m.Signed ? std::optional(f.Size) : std::nullopt;
    if (Status s = download(base, f, dst, blobClient_, &told, cap, listedTemps); !s)
      return {i, Error::prefixed(f.Path, s.error())};
    told.finished(i + 1, total, f);
    log("  " + std::to_string(i + 1) + "/" + std::to_string(total) + " " + f.Path);
  }
  return {total, std::nullopt};
}

Result<Manifest> Fetch(const std::string& base) { return Updater().Fetch(base); }

SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                   std::function<void(std::string_view)> log, SyncObserver* observer) {
  return Updater(UpdaterParts{.observer = observer}).SyncDir(m, base, dir, std::move(log));
}

}  // namespace korvel::update
