/*
 * Carries out the writes every verb makes to the release tree. A file goes to a temporary file in
 * its own folder, is closed, set to 0644 and only then renamed to its name. Missing served folders
 * are made outermost first at 0755. Snapshots take that same path once and are kept afterwards.
 * The rest are shared helpers: the bounded-wait lock, file times and hex SHA-256.
 */
#include "publish/tree.h"

#include <system_error>
#include <vector>

#include "base/quote.h"
#include "platform/sha256.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"

namespace korvel::publish {
namespace fs = std::filesystem;

// Closing comes first and its failure is returned as is; fs::permissions then replaces every bit
// of the temporary file's mode with 0644, whatever the umask made it.
Status finishPublished(platform::TempFile& tmp, const fs::path& dir) {
  if (auto st = tmp.file().close(); !st) return st;
  std::error_code ec;
  const fs::path path = dir / tmp.name();
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) return fail("set permissions of " + quote(pathBytes(path)) + ": " + ec.message());
  return {};
}

// dir/name is touched only by the final rename, after the content and mode are in place; any
// earlier failure returns before it.
Status writeWhole(const fs::path& dir, std::string_view prefix, std::string_view name,
                  const std::string& content) {
  auto tmp = platform::TempFile::create(pathBytes(dir), prefix);
  if (!tmp) return fail(tmp.error());
  if (auto st = tmp->file().write(content); !st) return st;
  if (auto st = finishPublished(*tmp, dir); !st) return st;
  return tmp->renameTo(pathBytes(dir / name));
}

Status makeServedDirs(const fs::path& dir) {
  // The folders that are missing, innermost first; each is made and opened up in turn, so that a
  // umask such as 077 cannot leave the web server facing a folder it may not enter.
  std::vector<fs::path> missing;
  std::error_code ec;
  // E.g. dir /srv/u/windows-amd64 with only /srv present gives missing = [/srv/u/windows-amd64,
  // /srv/u]; a dangling link counts as present, and the parent check stops at a root.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto st = platform::makeDirs(pathBytes(*it)); !st) return st;
    fs::permissions(*it, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) return fail("set permissions of " + quote(pathBytes(*it)) + ": " + ec.message());
  }
  return {};
}

Status writeSnapshot(const fs::path& platformDir, const std::string& sha256,
                     const std::string& json) {
  const fs::path dir = platformDir / kSnapshotDir;
  if (auto st = makeServedDirs(dir); !st) return st;
  std::error_code ec;
  // The name is the content's digest, so a snapshot already there needs no comparison; a symbolic
  // link in its place counts as there too.
  if (fs::exists(fs::symlink_status(dir / snapshotName(sha256), ec))) return {};
  return writeWhole(dir, ".manifest-", snapshotName(sha256), json);
}

Result<platform::DirLock> lockTree(const fs::path& platformDir) {
  auto lock = platform::lockDir(pathBytes(platformDir), kLockWait);
  if (!lock) return fail(lock.error());
  if (!lock->held()) {
    return fail("another korvel-publish is working on " + quote(pathBytes(platformDir)) +
                " (waited " + std::to_string(kLockWait.count()) +
                " seconds); try again once it has finished");
  }
  return std::move(*lock);
}

Result<std::int64_t> fileTime(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return fail("inspect " + quote(pathBytes(file)) + ": " + ec.message());
  using namespace std::chrono;
  // file_clock's epoch is not fixed by the standard, so to_sys converts before counting;
  // duration_cast drops fractions of a second.
  return duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string sha256Hex(std::string_view data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace korvel::publish
