// Bringing a directory into line with a manifest: hash what is there, download what differs,
// verify each download before it replaces the old file.
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "update/internal.h"
#include "update/size_cap.h"

namespace korvel::update {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr int kTempNameTries = 10000;
constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// A download's temporary file: closed and removed, by the name it was created with, when the
// download ends, whatever way it ends. After a successful rename the removal finds nothing.
class TempFile {
 public:
  TempFile(platform::File file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~TempFile() {
    file_ = platform::File();  // close first: an open file cannot be removed everywhere
    (void)platform::removePath(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  platform::File& file() { return file_; }
  const std::string& path() const { return path_; }

 private:
  platform::File file_;
  std::string path_;
};

// Creates ".update-N" in dir, N a fresh random number each try, exclusively.
Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir) {
  Error last("no temporary file name tried");
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string path = winpath::join(dir, ".update-" + std::to_string(platform::random32()));
    Result<platform::File> f = platform::createNew(path);
    if (f) return std::make_unique<TempFile>(std::move(*f), std::move(path));
    // Only a name that is taken is worth another try; any other failure is final.
    if (!platform::openRead(path)) return fail(f.error());
    last = f.error();
  }
  return fail(last);
}

// Copies the body, to its end, into the file and the digest in one pass.
Result<std::string> copyAndHash(platform::HttpResponse& body, platform::File& out,
                                const ByteCounter& received) {
  std::vector<char> buf(kCopyBuffer);
  platform::Sha256 digest;
  for (;;) {
    Result<std::size_t> n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return digest.hexDigest();
    std::string_view chunk(buf.data(), *n);
    if (Status s = out.write(chunk); !s) return fail(s.error());
    digest.update(chunk);
    if (received) received(chunk.size());  // progress hook
  }
}

}  // namespace

Result<std::string> hashFile(const std::string& path, const ByteCounter& hashed) {
  Result<platform::File> f = platform::openRead(path);
  if (!f) return fail(f.error());
  std::vector<char> buf(kCopyBuffer);
  platform::Sha256 digest;
  for (;;) {
    Result<std::size_t> n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return digest.hexDigest();
    digest.update(std::string_view(buf.data(), *n));
    if (hashed) hashed(*n);  // progress hook
  }
}

Status download(const std::string& base, const File& f, const std::string& dst,
                platform::HttpClient& client, const ByteCounter& received,
                std::optional<std::int64_t> maxBytes) {
  const std::string url = base + "/" + std::string(kPlatformTag) + "/blobs/" + f.SHA256;
  auto resp = client.get(url);
  if (!resp) return fail(resp.error());
  SizeCappedBody body(**resp, maxBytes, url);  // before the temporary file: closed after it
  if (body.status() != 200) return fail(url + ": " + body.statusText());

  const std::string dir = winpath::dir(dst);
  if (Status s = platform::makeDirs(dir); !s) return s;
  auto tmp = createTemp(dir);
  if (!tmp) return fail(tmp.error());

  Result<std::string> got = copyAndHash(body, (*tmp)->file(), received);
  if (!got) return fail(got.error());
  if (Status s = (*tmp)->file().close(); !s) return s;
  if (!text::equalFold(*got, f.SHA256))
    return fail("hash mismatch: got " + *got + " want " + f.SHA256);

  // One rename replaces the old file, read-only or not, so that no moment passes without a file
  // at dst. Only an empty directory in the way is removed first, as no rename replaces one; when
  // anything else stops the rename (a file in use, a directory with files), dst stays as it was.
  Status renamed = platform::renameReplace((*tmp)->path(), dst);
  if (renamed || !platform::removeDir(dst)) return renamed;
  return platform::renameReplace((*tmp)->path(), dst);
}

SyncResult syncTo(const Manifest& m, const std::string& base, const std::string& root,
                  std::function<void(std::string_view)> log, platform::HttpClient& client,
                  const SyncProgress& progress) {
  if (!log) log = [](std::string_view) {};

  // Progress hook: bytes hashed in the first pass, against the sum of the listed sizes.
  std::int64_t hashedBytes = 0, listedBytes = 0;
  ByteCounter hashed;
  if (progress.checking) {
    for (const File& f : m.Files) {  // sizes come from the server: added up without overflow
      listedBytes += std::clamp<std::int64_t>(f.Size, 0, kMaxBytes - listedBytes);
    }
    hashed = [&](std::size_t n) {
      hashedBytes += static_cast<std::int64_t>(n);
      progress.checking(hashedBytes, listedBytes);
    };
  }

  std::vector<File> todo;
  for (const File& f : m.Files) {
    std::optional<std::string> rel = winpath::safeRel(f.Path);
    // "." would name the root itself: a download there would put a file in the directory's place.
    // The release sequence state file is the install directory's own, never a release's.
    if (!rel || *rel == "." || isSequenceFile(*rel))
      return {0, Error("manifest: unsafe path " + quote(f.Path))};
    Result<std::string> local = hashFile(winpath::join(root, *rel), hashed);
    if (!text::equalFold(local ? *local : std::string(), f.SHA256)) todo.push_back(f);
  }
  removeDebris(m, root);
  if (todo.empty()) return {};

  const int total = static_cast<int>(todo.size());
  log("downloading " + std::to_string(total) + " file(s)...");
  if (progress.planned) progress.planned(todo);  // progress hook
  for (int i = 0; i < total; ++i) {
    const File& f = todo[i];
    const std::string dst = winpath::join(root, *winpath::safeRel(f.Path));
    // Progress hook: the download starts, and the bytes of its body as they arrive.
    if (progress.started) progress.started(i + 1, total, f);
    std::int64_t receivedBytes = 0;
    ByteCounter received;
    if (progress.received) {
      received = [&](std::size_t n) {
        receivedBytes += static_cast<std::int64_t>(n);
        progress.received(receivedBytes);
      };
    }
    const std::optional<std::int64_t> cap = m.Signed ? std::optional(f.Size) : std::nullopt;
    if (Status s = download(base, f, dst, client, received, cap); !s)
      return {i, Error::prefixed(f.Path, s.error())};
    log("  " + std::to_string(i + 1) + "/" + std::to_string(total) + " " + f.Path);
  }
  return {total, std::nullopt};
}

SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                   std::function<void(std::string_view)> log, const SyncProgress& progress) {
  return syncTo(m, base, dir, std::move(log), blobClient(), progress);
}

}  // namespace korvel::update
