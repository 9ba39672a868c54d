#include "publish/publish.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "publish/history.h"
#include "publish/manifest_json.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "publish/tree.h"
#include "update/manifest.h"
#include "update/urls.h"

namespace korvel::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;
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
  std::optional<platform::TempFile> staged;
};

// Reads the file once: every chunk goes into the digest and into a temporary file beside the
// blobs, which stays staged unless that content is there (or staged) already. Hashing first and
// copying afterwards would read new files twice, and would name the blob after bytes that may
// have changed before the copy.
Result<Stored> stageBlob(const fs::path& source, const fs::path& blobs,
                         const std::unordered_set<std::string>& staged, Progress& progress) {
  auto in = platform::openRead(pathBytes(source));
  if (!in) return fail(in.error());
  auto tmp = platform::TempFile::create(pathBytes(blobs), ".tmp-");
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
    if (auto st = tmp->file().write(chunk); !st) return fail(st.error());
    s.size += *n;
    progress.advance(*n);
  }
  if (auto st = finishPublished(*tmp, blobs); !st) return fail(st.error());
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

}  // namespace

namespace {

// The keys to sign with and the keys that the statement there before may be signed with, loaded
// before anything is written; no keys when not signing.
Result<LoadedKeys> loadSigning(const PublishOptions& o) {
  if (o.signKeys.empty()) return LoadedKeys{};
  return loadSigningKeys(o.signKeys, o.passFiles, o.trustKeys);
}

// A tree that a promote or a renewal changes: it must have been published into, and is held
// locked, with the signing keys loaded, while the verb works on it.
struct TreeForChange {
  LoadedKeys signing;
  platform::DirLock lock;
};

Result<TreeForChange> openTreeForChange(const PublishOptions& o, const fs::path& platformDir) {
  auto signing = loadSigning(o);
  if (!signing) return fail(signing.error());
  std::error_code ec;
  if (!fs::is_directory(platformDir, ec))
    return fail("no release has been published in " + quote(pathBytes(o.updatesDir)));
  auto lock = lockTree(platformDir);
  if (!lock) return fail(lock.error());
  return TreeForChange{std::move(*signing), std::move(*lock)};
}

// The statement for manifest json, with the sequence that follows the tree's statement; none
// when not signing. Run under the tree's lock, so that no other publisher takes the same sequence.
Result<std::optional<std::string>> makeStatement(const LoadedKeys& s, const PublishOptions& o,
                                                 const fs::path& platformDir,
                                                 const std::string& json, std::int64_t now,
                                                 std::optional<std::uint64_t>& sequence) {
  if (s.keys.empty()) return std::optional<std::string>();
  auto next = nextSequence(platformDir, s.trusted, o.sequence);
  if (!next) return fail(next.error());
  auto made = releaseStatement(s.keys, o.expiresIn, *next, json, now);
  if (!made) return fail(made.error());
  sequence = *next;
  return std::optional<std::string>(std::move(*made));
}

// The snapshot, then the statement that names it (a setup that follows the statement finds the
// manifest it signs, whatever a cache in between holds), then manifest.json, for setups without
// keys, last.
Status putInPlace(const fs::path& platformDir, const std::string& sha256, const std::string& json,
                  const std::optional<std::string>& statement) {
  if (auto st = writeSnapshot(platformDir, sha256, json); !st) return st;
  if (statement) {
    if (auto st = writeWhole(platformDir, ".statement-", "manifest.sig", *statement); !st)
      return st;
  }
  return writeWhole(platformDir, ".manifest-", "manifest.json", json);
}

// A tree published before it kept a history: the release current then is recorded as found, with
// its snapshot, so that prune keeps it for players who still hold its manifest and promote can go
// back to it.
Result<std::optional<Record>> foundRelease(const fs::path& platformDir) {
  auto r = currentRelease(platformDir);
  if (!r || !*r) return r;
  auto text = platform::readFile(pathBytes(platformDir / "manifest.json"));
  if (!text) return fail(text.error());
  if (sha256Hex(*text) != (*r)->manifest) return std::optional<Record>();  // changed meanwhile
  if (auto st = writeSnapshot(platformDir, (*r)->manifest, *text); !st) return fail(st.error());
  return r;
}

}  // namespace

Result<std::optional<Record>> currentRelease(const fs::path& platformDir) {
  const fs::path manifest = platformDir / "manifest.json";
  auto text = platform::readFileIfExists(pathBytes(manifest));
  if (!text) return fail(text.error());
  if (!*text) return std::optional<Record>();
  auto m = update::decodeManifest(**text);
  if (!m) return fail(Error::prefixed(quote(pathBytes(manifest)), m.error()));
  auto when = fileTime(manifest);
  if (!when) return fail(when.error());
  Record r;
  r.time = *when;
  r.event = Event::Found;
  r.manifest = sha256Hex(**text);
  r.files = m->Files.size();
  for (const update::File& f : m->Files) r.bytes += std::uint64_t(std::max<std::int64_t>(f.Size, 0));
  r.version = m->Version;
  if (auto sig = platform::readFileIfExists(pathBytes(platformDir / "manifest.sig")); sig && *sig) {
    auto st = update::decodeStatement(**sig);
    if (st && st->manifestSha256 == r.manifest) r.sequence = st->sequence;
  }
  return std::optional<Record>(std::move(r));
}

Result<PublishSummary> publishRelease(const PublishOptions& o) {
  if (auto st = checkVersion(o.version); !st) return fail(st.error());
  if (auto st = checkFolders(o); !st) return fail(st.error());
  auto files = scanRelease(o.releaseDir);
  if (!files) return fail(files.error());

  fs::path platformDir = o.updatesDir / kPlatformTag;
  fs::path blobs = platformDir / kBlobDir;
  const std::int64_t now = nowSeconds();

  // The keys before anything is written: a bad key leaves the tree untouched.
  auto signing = loadSigning(o);
  if (!signing) return fail(signing.error());

  std::vector<ManifestEntry> entries;
  std::uint64_t total = 0;
  PublishSummary sum;
  for (const ReleaseFile& f : *files) {
    entries.push_back({f.path, std::string(64, '0'), f.size});
    total += f.size;
    if (o.warnSize > 0 && f.size > o.warnSize) sum.large.push_back({f.path, f.size});
  }
  if (auto st = checkManifestSize(manifestJson(o.version, entries).size()); !st) {
    return fail(st.error());
  }

  if (auto st = makeServedDirs(blobs); !st) return fail(st.error());
  auto lock = lockTree(platformDir);
  if (!lock) return fail(lock.error());
  // The statement there before is read under the lock: a statement that cannot be built on
  // stops the publish before any blob is written.
  if (!signing->keys.empty()) {
    auto next = nextSequence(platformDir, signing->trusted, o.sequence);
    if (!next) return fail(next.error());
  }
  auto history = readHistory(platformDir);
  if (!history) return fail(history.error());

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
  const std::string digest = sha256Hex(json);
  auto statement = makeStatement(*signing, o, platformDir, json, now, sum.sequence);
  if (!statement) return fail(statement.error());

  std::vector<Record> records;
  if (history->empty()) {
    // A manifest there that does not decode is nothing a setup could have installed.
    if (auto found = foundRelease(platformDir); found && *found) records.push_back(std::move(**found));
  }

  for (Stored& s : staged) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(blobs / s.sha256, ec))) continue;  // never rewritten
    if (auto st = s.staged->renameTo(pathBytes(blobs / s.sha256)); !st)
      return fail(st.error());
    ++sum.newBlobs;
  }
  if (auto st = putInPlace(platformDir, digest, json, *statement); !st) return fail(st.error());
  sum.files = entries.size();
  sum.blobs = distinct.size();
  sum.manifest = platformDir / "manifest.json";
  sum.manifestSha256 = digest;

  Record r;
  r.time = now;
  r.event = Event::Publish;
  r.manifest = digest;
  r.sequence = sum.sequence;
  r.files = sum.files;
  r.bytes = sum.bytes;
  r.newBlobs = sum.newBlobs;
  r.version = o.version;
  records.push_back(std::move(r));
  if (auto st = appendHistory(platformDir, records); !st)
    return fail(Error::prefixed("the release is published, but its history record is not", st.error()));
  return sum;
}

Result<std::vector<Record>> findRelease(const std::vector<Record>& history,
                                        std::string_view release) {
  std::vector<Record> byLabel, byDigest;
  for (const Record& r : history) {
    if (r.version == release) byLabel.push_back(r);
    if (release.size() >= 4 && r.manifest.starts_with(release) &&
        std::ranges::none_of(byDigest, [&](const Record& d) { return d.manifest == r.manifest; }))
      byDigest.push_back(r);
  }
  if (!byLabel.empty()) return byLabel;
  if (!byDigest.empty()) return byDigest;
  return fail("no release " + quote(release) +
              " in the history (give a version label or at least 4 leading digits of a manifest "
              "digest, as korvel-publish history shows them)");
}

Result<PromoteSummary> promoteRelease(const PublishOptions& o, std::string_view release) {
  const fs::path platformDir = o.updatesDir / kPlatformTag;
  const std::int64_t now = nowSeconds();
  auto tree = openTreeForChange(o, platformDir);
  if (!tree) return fail(tree.error());
  const LoadedKeys& signing = tree->signing;
  std::error_code ec;
  auto history = readHistory(platformDir);
  if (!history) return fail(history.error());
  auto matches = findRelease(*history, release);
  if (!matches) return fail(matches.error());
  // A label published twice means its latest release; a digest prefix must name one manifest.
  std::string digest = matches->back().manifest;
  for (const Record& m : *matches) {
    if (m.manifest != digest && m.version != release) {
      return fail(quote(release) + " names more than one release; give more digits");
    }
  }

  const fs::path snapshot = platformDir / kSnapshotDir / snapshotName(digest);
  auto json = platform::readFileIfExists(pathBytes(snapshot));
  if (!json) return fail(json.error());
  if (!*json) {
    return fail("the snapshot of " + quote(matches->back().version) + " (" +
                quote(pathBytes(snapshot)) + ") is gone: it was pruned");
  }
  if (sha256Hex(**json) != digest)
    return fail("the snapshot " + quote(pathBytes(snapshot)) + " does not match its name");
  auto m = update::decodeManifest(**json);
  if (!m) return fail(Error::prefixed("the snapshot " + quote(pathBytes(snapshot)), m.error()));
  // Every blob it lists must still be there, whole in size, or setups would fail to install it.
  std::vector<std::string> missing;
  PromoteSummary sum;
  for (const update::File& f : m->Files) {
    const fs::path blob = platformDir / kBlobDir / f.SHA256.view();
    auto size = fs::file_size(blob, ec);
    if (ec || std::int64_t(size) != f.Size) missing.push_back(f.Path);
    sum.record.bytes += std::uint64_t(std::max<std::int64_t>(f.Size, 0));
  }
  if (!missing.empty()) {
    return fail("cannot promote " + quote(m->Version) + ": " + std::to_string(missing.size()) +
                " of its files are no longer in the tree, the first " + quote(missing.front()) +
                " (pruned?); publish its release folder instead");
  }

  auto statement = makeStatement(signing, o, platformDir, **json, now, sum.record.sequence);
  if (!statement) return fail(statement.error());
  if (auto st = putInPlace(platformDir, digest, **json, *statement); !st) return fail(st.error());
  sum.record.time = now;
  sum.record.event = Event::Promote;
  sum.record.manifest = digest;
  sum.record.files = m->Files.size();
  sum.record.version = m->Version;
  if (auto st = appendHistory(platformDir, {sum.record}); !st)
    return fail(Error::prefixed("the release is current again, but its history record is not", st.error()));
  sum.manifest = platformDir / "manifest.json";
  return sum;
}

Result<ResignSummary> resignRelease(const PublishOptions& o) {
  const fs::path platformDir = o.updatesDir / kPlatformTag;
  const std::int64_t now = nowSeconds();
  if (o.signKeys.empty()) return fail("renewing a statement needs -sign");
  auto tree = openTreeForChange(o, platformDir);
  if (!tree) return fail(tree.error());
  const LoadedKeys& signing = tree->signing;

  // The statement there, trusted as a publish trusts it; nextSequence refuses what it refuses.
  auto next = nextSequence(platformDir, signing.trusted, std::nullopt);
  if (!next) return fail(next.error());
  const fs::path sigPath = platformDir / "manifest.sig";
  auto sigText = platform::readFile(pathBytes(sigPath));
  if (!sigText) return fail(sigText.error());
  auto before = update::decodeStatement(*sigText);
  if (!before) return fail(Error::prefixed(quote(pathBytes(sigPath)), before.error()));

  const fs::path snapshot = platformDir / kSnapshotDir / snapshotName(before->manifestSha256);
  auto json = platform::readFileIfExists(pathBytes(snapshot));
  if (!json) return fail(json.error());
  if (!*json) {
    return fail("the manifest that the statement names (" + quote(pathBytes(snapshot)) +
                ") is not in the tree");
  }
  if (json->value().size() != before->manifestSize ||
      sha256Hex(**json) != before->manifestSha256) {
    return fail("the snapshot " + quote(pathBytes(snapshot)) +
                " does not match the statement that names it");
  }
  const fs::path current = platformDir / "manifest.json";
  auto served = platform::readFileIfExists(pathBytes(current));
  if (!served) return fail(served.error());
  if (!*served || **served != **json) {
    return fail(quote(pathBytes(current)) +
                " is not the release that the statement names: publish or promote the release "
                "to serve with -sign instead");
  }
  auto m = update::decodeManifest(**json);
  if (!m) return fail(Error::prefixed("the snapshot " + quote(pathBytes(snapshot)), m.error()));

  update::Statement facts;
  facts.manifestSize = before->manifestSize;
  facts.manifestSha256 = before->manifestSha256;
  facts.sequence = *next;
  facts.expires = now + o.expiresIn;
  auto doc = statementDocument(signing.keys, facts, now);
  if (!doc) return fail(doc.error());
  if (auto st = writeWhole(platformDir, ".statement-", "manifest.sig", *doc); !st)
    return fail(st.error());
  auto after = update::decodeStatement(*doc);
  if (!after) return fail(Error::prefixed("the statement just written", after.error()));
  return ResignSummary{m->Version, std::move(*before), std::move(*after)};
}

}  // namespace korvel::publish
