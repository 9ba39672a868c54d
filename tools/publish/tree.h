// The release tree that korvel-publish writes and the update server serves:
//   UPDATES_DIR/windows-amd64/manifest.json           the current release, for every setup
//   UPDATES_DIR/windows-amd64/manifest.sig            its signed statement (signed trees only)
//   UPDATES_DIR/windows-amd64/manifests/<sha256>.json each release's manifest under its digest
//   UPDATES_DIR/windows-amd64/blobs/<sha256>          each distinct file content
//   UPDATES_DIR/windows-amd64/history.txt             one line per publish or promote (history.h)
// and the pieces every verb that writes it shares: whole-file writes through a rename, folders a
// web server can enter, the one-publisher-at-a-time lock, file ages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/temp_file.h"

namespace korvel::publish {

inline constexpr std::string_view kHistoryName = "history.txt";
inline constexpr std::string_view kBlobDir = "blobs";

// How long a publish, prune or promote waits for another one to finish with the tree.
inline constexpr std::chrono::seconds kLockWait{5};

// Closes a temporary file made in dir and gives it the permissions of a published file (readable
// by everybody, so that a web server running as another user can serve it).
Status finishPublished(platform::TempFile& tmp, const std::filesystem::path& dir);

// Writes dir/name through a temporary file (prefix + a number) and a rename, readable by everybody.
Status writeWhole(const std::filesystem::path& dir, std::string_view prefix, std::string_view name,
                  const std::string& content);

// Creates dir and its missing parents; every folder it creates gets mode 0755 whatever the umask,
// so that the web server can enter it. Folders that exist are left as they are.
Status makeServedDirs(const std::filesystem::path& dir);

// The manifest under its digest (manifests/<sha256>.json), for setups that follow a statement to
// it and for going back to it later. It never changes once written, so one that is there already
// is kept.
Status writeSnapshot(const std::filesystem::path& platformDir, const std::string& sha256,
                     const std::string& json);

// The tree's lock, held while a verb writes it: taken on the platform folder (which must exist),
// waiting up to kLockWait for another publisher; fails naming the tree when the wait runs out.
Result<platform::DirLock> lockTree(const std::filesystem::path& platformDir);

// When the file was last written, in seconds since 1970 (UTC).
Result<std::int64_t> fileTime(const std::filesystem::path& file);

std::int64_t nowSeconds();

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace korvel::publish
