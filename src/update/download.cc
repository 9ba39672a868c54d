// The verified download of one file: into a temporary file beside it, checked before it replaces
// the old file.
#include "update/download.h"

#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/temp_file.h"
#include "update/blob_limit.h"
#include "update/debris.h"
#include "update/digest_pipe.h"
#include "update/first_pass.h"
#include "update/urls.h"

namespace korvel::update {
namespace {

// Creates ".update-N" in dir, exclusively; never a name that the manifest lists, since a later
// sweep spares those.
Result<platform::TempFile> createTemp(const std::string& dir,
                                      std::span<const std::string> listedTemps) {
  return platform::TempFile::create(
      dir, ".update-", [&](std::string_view path) { return isListed(listedTemps, path); });
}

// Copies the body, to its end, into the file and the digest in one pass over the bytes: each
// buffer is filled as far as the body goes, handed to the digest's thread, then written to the
// file while earlier buffers are being hashed. Full buffers keep the writes and hand-overs few.
Result<std::string> copyAndHash(http::HttpResponse& body, platform::File& out,
                                SyncObserver& observer) {
  DigestPipe digest;
  for (bool end = false; !end;) {
    std::span<char> buf = digest.buffer();
    std::size_t filled = 0;
    while (filled < buf.size()) {
      Result<std::size_t> n = body.read(buf.subspan(filled));
      if (!n) return fail(n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
      observer.received(*n);
    }
    if (filled == 0) break;
    digest.update(filled);
    if (Status s = out.write(std::string_view(buf.data(), filled)); !s) return fail(s.error());
  }
  return digest.hexDigest();
}

}  // namespace

Status download(const std::string& base, const File& f, const std::string& dst,
                http::HttpClient& client, SyncObserver* observer,
                std::optional<std::int64_t> maxBytes, std::span<const std::string> listedTemps) {
  SyncObserver quiet;
  const std::string url = blobUrl(base, f.SHA256);
  auto resp = client.get(url);
  if (!resp) return fail(resp.error());
  LimitedBlobBody body(**resp, maxBytes, url);  // before the temporary file: closed after it
  if (body.status() != 200) return fail(url + ": " + body.statusText());

  const std::string dir = winpath::dir(dst);
  if (Status s = platform::makeDirs(dir); !s) return s;
  auto tmp = createTemp(dir, listedTemps);
  if (!tmp) return fail(tmp.error());

  Result<std::string> got = copyAndHash(body, tmp->file(), observer ? *observer : quiet);
  if (!got) return fail(got.error());
  if (Status s = tmp->file().close(); !s) return s;
  if (!text::equalFold(*got, f.SHA256))
    return fail("hash mismatch: got " + *got + " want " + f.SHA256);

  // One rename replaces the old file, read-only or not, so that no moment passes without a file
  // at dst. Only an empty directory in the way is removed first, as no rename replaces one; when
  // anything else stops the rename (a file in use, a directory with files), dst stays as it was.
  Status renamed = tmp->renameTo(dst);
  if (renamed || !platform::removeDir(dst)) return renamed;
  return tmp->renameTo(dst);
}

}  // namespace korvel::update
