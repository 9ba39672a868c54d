#include "publish/publish.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "publish/manifest_json.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "update/manifest.h"
#include "update/urls.h"

namespace korvel::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr int kTempTries = 100;

// A file created under a fresh name; removed on destruction unless it has been renamed away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    (void)file_.close();
    if (!path_.empty() && !renamed_) (void)platform::removePath(pathBytes(path_));
  }

  static Result<std::unique_ptr<TempFile>> create(const fs::path& dir, std::string_view prefix) {
    auto t = std::make_unique<TempFile>();
    for (int i = 0; i < kTempTries; ++i) {
      fs::path path = dir / (std::string(prefix) + std::to_string(platform::random32()));
      auto f = platform::createNew(pathBytes(path));
      if (f) {
        t->file_ = std::move(*f);
        t->path_ = std::move(path);
        return t;
      }
      std::error_code ec;
      if (i + 1 == kTempTries || !fs::exists(path, ec)) return fail(f.error());
    }
    return fail("no free temporary name in " + quote(pathBytes(dir)));
  }

  platform::File& file() { return file_; }

  // Closes the file and gives it the permissions of a published file (readable by everybody, so
  // that a web server running as another user can serve it).
  Status finish() {
    if (auto st = file_.close(); !st) return st;
    std::error_code ec;
    fs::permissions(path_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    if (ec) return fail("set permissions of " + quote(pathBytes(path_)) + ": " + ec.message());
    return {};
  }

  Status renameTo(const fs::path& dest) {
    if (auto st = platform::renameReplace(pathBytes(path_), pathBytes(dest)); !st) return st;
    renamed_ = true;
    return {};
  }

 private:
  platform::File file_;
  fs::path path_;
  bool renamed_ = false;
};

// The progress line: files and bytes done of the whole, redrawn in place.
class Progress {
 public:
  Progress(bool on, std::size_t files, std::uint64_t bytes)
      : on_(on), files_(files), bytes_(bytes) {}

  void fileStarted() {
    ++fileNo_;
    draw();
  }
  void advance(std::size_t n) {
    doneBytes_ += n;
    if (doneBytes_ - drawnBytes_ >= (16u << 20)) draw();
  }
  void end() {
    if (!on_) return;
    draw();
    platform::writeStderr("\n");
  }

 private:
  static std::string mib(std::uint64_t b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", double(b) / (1 << 20));
    return buf;
  }
  void draw() {
    if (!on_) return;
    drawnBytes_ = doneBytes_;
    platform::writeStderr("\rpublishing: file " + std::to_string(fileNo_) + "/" +
                          std::to_string(files_) + ", " + mib(doneBytes_) + "/" + mib(bytes_) +
                          " MiB ");
  }

  bool on_;
  std::size_t files_, fileNo_ = 0;
  std::uint64_t bytes_, doneBytes_ = 0, drawnBytes_ = 0;
};

struct Stored {
  std::string sha256;
  std::uint64_t size = 0;
  // The content in a temporary file beside the blobs, to be renamed to its digest name once the
  // whole release has been checked; empty when a blob of that content is there or staged already.
  std::unique_ptr<TempFile> staged;
};

// Reads the file once: every chunk goes into the digest and into a temporary file beside the
// blobs, which stays staged unless that content is there (or staged) already. Hashing first and
// copying afterwards would read new files twice, and would name the blob after bytes that may
// have changed before the copy.
Result<Stored> stageBlob(const fs::path& source, const fs::path& blobs,
                         const std::unordered_set<std::string>& staged, Progress& progress) {
  auto in = platform::openRead(pathBytes(source));
  if (!in) return fail(in.error());
  auto tmp = TempFile::create(blobs, ".tmp-");
  if (!tmp) return fail(tmp.error());
  platform::Sha256 digest;
  std::vector<char> buf(kChunk);
  Stored s;
  for (;;) {
    auto n = in->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    digest.update(chunk);
    if (auto st = (*tmp)->file().write(chunk); !st) return fail(st.error());
    s.size += *n;
    progress.advance(*n);
  }
  if (auto st = (*tmp)->finish(); !st) return fail(st.error());
  s.sha256 = digest.hexDigest();
  std::error_code ec;
  if (staged.contains(s.sha256) || fs::exists(fs::symlink_status(blobs / s.sha256, ec)))
    return s;  // the temporary file goes away
  s.staged = std::move(*tmp);
  return s;
}

// The manifest read back as the setup will read it: every entry as it was meant to be written.
Status checkManifest(const std::string& json, std::string_view version,
                     const std::vector<ManifestEntry>& entries) {
  auto m = update::decodeManifest(json);
  if (!m) return fail(Error::prefixed("the manifest just made", m.error()));
  bool same = m->Version == version && m->Files.size() == entries.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i) {
    const update::File& f = m->Files[i];
    same = f.Path == entries[i].path && f.SHA256 == entries[i].sha256 &&
           f.Size == std::int64_t(entries[i].size);
  }
  if (!same) return fail("the manifest just made does not read back as the release");
  return {};
}

// Writes dir/name through a temporary file (prefix + a number) and a rename.
Status writeWhole(const fs::path& dir, std::string_view prefix, std::string_view name,
                  const std::string& content) {
  auto tmp = TempFile::create(dir, prefix);
  if (!tmp) return fail(tmp.error());
  if (auto st = (*tmp)->file().write(content); !st) return st;
  if (auto st = (*tmp)->finish(); !st) return st;
  return (*tmp)->renameTo(dir / name);
}

// The manifest under its digest, for setups that follow a statement to it. It never changes once
// written, so one that is there already is kept.
Status writeSnapshot(const fs::path& platformDir, const std::string& sha256,
                     const std::string& json) {
  const fs::path dir = platformDir / kSnapshotDir;
  if (auto st = platform::makeDirs(pathBytes(dir)); !st) return st;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / snapshotName(sha256), ec))) return {};
  return writeWhole(dir, ".manifest-", snapshotName(sha256), json);
}

// True when `inner` is `outer` or lies somewhere below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

Status checkFolders(const PublishOptions& o) {
  // The file functions take backslashes for separators; on POSIX a backslash inside a folder name
  // would be misread.
  if constexpr (fs::path::preferred_separator == '/') {
    for (const fs::path* p : {&o.releaseDir, &o.updatesDir}) {
      if (pathBytes(*p).find('\\') != std::string::npos) {
        return fail("folder " + quote(pathBytes(*p)) +
                    ": a backslash in a folder name is not supported");
      }
    }
  }
  std::error_code ec;
  fs::path release = fs::weakly_canonical(fs::absolute(o.releaseDir, ec), ec);
  if (ec) return fail("release folder " + quote(pathBytes(o.releaseDir)) + ": " + ec.message());
  fs::path updates = fs::weakly_canonical(fs::absolute(o.updatesDir, ec), ec);
  if (ec) return fail("updates folder " + quote(pathBytes(o.updatesDir)) + ": " + ec.message());
  if (within(updates, release) || within(release, updates)) {
    return fail("the release folder " + quote(pathBytes(o.releaseDir)) +
                " and the updates folder " + quote(pathBytes(o.updatesDir)) +
                " must lie apart, neither inside the other");
  }
  return {};
}

Status checkVersion(std::string_view v) {
  if (v.empty())
    return fail("the version label is empty; the update client refuses such a manifest");
  if (text::toValidUtf8(v) != v)
    return fail("the version label " + quote(v) + " is not valid UTF-8");
  // The setup program prints the label as it is, on a line of its own.
  if (std::ranges::any_of(v, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail("the version label " + quote(v) + " contains a control character");
  }
  return {};
}

Status checkManifestSize(std::size_t size) {
  if (size <= kManifestLimit) return {};
  return fail("the manifest would take " + std::to_string(size) +
              " bytes; the update client reads at most " + std::to_string(kManifestLimit));
}

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<PublishSummary> publishRelease(const PublishOptions& o) {
  if (auto st = checkVersion(o.version); !st) return fail(st.error());
  if (auto st = checkFolders(o); !st) return fail(st.error());
  auto files = scanRelease(o.releaseDir);
  if (!files) return fail(files.error());

  fs::path platformDir = o.updatesDir / kPlatformTag;
  fs::path blobs = platformDir / "blobs";
  const std::int64_t now = nowSeconds();

  // The key and the sequence before anything is written: a bad key, or a statement there that
  // cannot be built on, leaves the tree untouched.
  std::vector<SigningKey> keys;
  std::uint64_t sequence = 0;
  if (!o.signKeys.empty()) {
    auto loaded = loadSigningKeys(o.signKeys, o.trustKeys);
    if (!loaded) return fail(loaded.error());
    keys = std::move(loaded->keys);
    auto next = nextSequence(platformDir, loaded->trusted, o.sequence);
    if (!next) return fail(next.error());
    sequence = *next;
  }

  std::vector<ManifestEntry> entries;
  std::uint64_t total = 0;
  for (const ReleaseFile& f : *files) {
    entries.push_back({f.path, std::string(64, '0'), f.size});
    total += f.size;
  }
  if (auto st = checkManifestSize(manifestJson(o.version, entries).size()); !st) {
    return fail(st.error());
  }

  if (auto st = platform::makeDirs(pathBytes(blobs)); !st) return fail(st.error());

  PublishSummary sum;
  Progress progress(o.progress, files->size(), total);
  std::unordered_set<std::string> distinct;
  std::vector<Stored> staged;  // removed on every way out unless renamed into place
  for (std::size_t i = 0; i < files->size(); ++i) {
    progress.fileStarted();
    auto stored = stageBlob((*files)[i].source, blobs, distinct, progress);
    if (!stored) return fail(Error::prefixed("publish " + quote((*files)[i].path), stored.error()));
    entries[i].sha256 = stored->sha256;
    entries[i].size = stored->size;
    sum.bytes += stored->size;
    distinct.insert(stored->sha256);
    if (stored->staged) staged.push_back(std::move(*stored));
  }
  progress.end();

  // Everything that will be served is made and checked before the first rename.
  std::string json = manifestJson(o.version, entries);
  if (auto st = checkManifestSize(json.size()); !st) return fail(st.error());
  if (auto st = checkManifest(json, o.version, entries); !st) return fail(st.error());
  std::optional<std::string> statement;
  platform::Sha256 manifestDigest;
  manifestDigest.update(json);
  if (!keys.empty()) {
    auto made = releaseStatement(keys, o.expiresIn, sequence, json, now);
    if (!made) return fail(made.error());
    statement = std::move(*made);
  }

  for (Stored& s : staged) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(blobs / s.sha256, ec))) continue;  // never rewritten
    if (auto st = s.staged->renameTo(blobs / s.sha256); !st) return fail(st.error());
    ++sum.newBlobs;
  }
  if (statement) {
    // The snapshot, then the statement that names it: a setup that follows the statement finds
    // the manifest it signs, whatever a cache in between holds. manifest.json, for setups without
    // keys, goes last.
    if (auto st = writeSnapshot(platformDir, manifestDigest.hexDigest(), json); !st)
      return fail(st.error());
    if (auto st = writeWhole(platformDir, ".statement-", "manifest.sig", *statement); !st)
      return fail(st.error());
  }
  if (auto st = writeWhole(platformDir, ".manifest-", "manifest.json", json); !st)
    return fail(st.error());
  sum.files = entries.size();
  sum.blobs = distinct.size();
  sum.manifest = platformDir / "manifest.json";
  return sum;
}

}  // namespace korvel::publish
