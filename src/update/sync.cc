// Bringing a directory into line with a manifest: hash what is there, download what differs,
// verify each download before it replaces the old file.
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
Result<std::string> copyAndHash(platform::HttpResponse& body, platform::File& out) {
  std::vector<char> buf(kCopyBuffer);
  platform::Sha256 digest;
  for (;;) {
    Result<std::size_t> n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return digest.hexDigest();
    std::string_view chunk(buf.data(), *n);
    if (Status s = out.write(chunk); !s) return fail(s.error());
    digest.update(chunk);
  }
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  Result<platform::File> f = platform::openRead(path);
  if (!f) return fail(f.error());
  std::vector<char> buf(kCopyBuffer);
  platform::Sha256 digest;
  for (;;) {
    Result<std::size_t> n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return digest.hexDigest();
    digest.update(std::string_view(buf.data(), *n));
  }
}

Status download(const std::string& base, const File& f, const std::string& dst,
                platform::HttpClient& client, std::optional<std::int64_t> maxBytes) {
  const std::string url = base + "/" + std::string(kPlatformTag) + "/blobs/" + f.SHA256;
  auto resp = client.get(url);
  if (!resp) return fail(resp.error());
  SizeCappedBody body(**resp, maxBytes, url);  // before the temporary file: closed after it
  if (body.status() != 200) return fail(url + ": " + body.statusText());

  const std::string dir = winpath::dir(dst);
  if (Status s = platform::makeDirs(dir); !s) return s;
  auto tmp = createTemp(dir);
  if (!tmp) return fail(tmp.error());

  Result<std::string> got = copyAndHash(body, (*tmp)->file());
  if (!got) return fail(got.error());
  if (Status s = (*tmp)->file().close(); !s) return s;
  if (!text::equalFold(*got, f.SHA256))
    return fail("hash mismatch: got " + *got + " want " + f.SHA256);

  (void)platform::removePath(dst);  // a read-only file or an empty directory in the way
  return platform::renameReplace((*tmp)->path(), dst);
}

SyncResult syncTo(const Manifest& m, const std::string& base, const std::string& root,
                  std::function<void(std::string_view)> log, platform::HttpClient& client) {
  if (!log) log = [](std::string_view) {};

  std::vector<File> todo;
  for (const File& f : m.Files) {
    std::optional<std::string> rel = winpath::safeRel(f.Path);
    // "." would name the root itself: a download there would put a file in the directory's place.
    // The release sequence state file is the install directory's own, never a release's.
    if (!rel || *rel == "." || isSequenceFile(*rel))
      return {0, Error("manifest: unsafe path " + quote(f.Path))};
    Result<std::string> local = hashFile(winpath::join(root, *rel));
    if (!text::equalFold(local ? *local : std::string(), f.SHA256)) todo.push_back(f);
  }
  if (todo.empty()) return {};

  const int total = static_cast<int>(todo.size());
  log("downloading " + std::to_string(total) + " file(s)...");
  for (int i = 0; i < total; ++i) {
    const File& f = todo[i];
    const std::string dst = winpath::join(root, *winpath::safeRel(f.Path));
    const std::optional<std::int64_t> cap = m.Signed ? std::optional(f.Size) : std::nullopt;
    if (Status s = download(base, f, dst, client, cap); !s)
      return {i, Error::prefixed(f.Path, s.error())};
    log("  " + std::to_string(i + 1) + "/" + std::to_string(total) + " " + f.Path);
  }
  return {total, std::nullopt};
}

SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                   std::function<void(std::string_view)> log) {
  return syncTo(m, base, dir, std::move(log));
}

}  // namespace korvel::update
