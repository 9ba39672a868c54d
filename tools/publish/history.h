// The tree's history: UPDATES_DIR/windows-amd64/history.txt, one line for every time a release
// became current, oldest first. It is what prune, check and promote know the tree's releases by.
//
//   # korvel-publish history: time event manifest-sha256 sequence files bytes new-blobs version
//   2026-12-17T22:52:39Z publish 3f0c...e1 - 3 1048576 3 v1.0
//   2026-12-18T09:10:00Z promote 3f0c...e1 4 3 1048576 0 v1.0
//
// Fields are separated by one space; the version label, which holds no control character, is the
// rest of the line and may hold spaces. The sequence is "-" for an unsigned release. Lines that
// begin with "#" are comments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::publish {

enum class Event {
  Publish,  // korvel-publish published a release folder
  Promote,  // korvel-publish promote made an earlier release current again
  Found,    // the release that was current when the history began (a tree from before histories)
};

struct Record {
  std::int64_t time = 0;  // when it became current, seconds since 1970 (UTC)
  Event event = Event::Publish;
  std::string manifest;  // the manifest's SHA-256: its snapshot is manifests/<manifest>.json
  std::optional<std::uint64_t> sequence;  // the statement's, when signed
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t newBlobs = 0;
  std::string version;

  bool operator==(const Record&) const = default;
};

// One line, ending in a line feed.
std::string formatRecord(const Record& r);
// The whole file for these records, comment line first.
std::string formatHistory(const std::vector<Record>& records);
// Fails naming the first line that does not read as a record.
Result<std::vector<Record>> parseHistory(std::string_view text);

// The records of the tree at platformDir; none when it has no history file.
Result<std::vector<Record>> readHistory(const std::filesystem::path& platformDir);

// Adds the records at the end of the history, durably: the whole file is written anew beside the old one,
// flushed and renamed over it, so a crash leaves either the old history or the new.
Status appendHistory(const std::filesystem::path& platformDir, const std::vector<Record>& records);

std::string_view eventName(Event e);

// Which releases a tree must keep serving (see korvel-publish prune).
struct KeepRule {
  std::size_t keep = 3;            // the last N releases
  std::int64_t grace = 7 * 86400;  // seconds; every release current within it; 0: none
};

struct KeptReleases {
  std::vector<std::string> manifests;  // digests, newest first, each once
  // The history begins with a Found record, and the release current before it (which no record
  // names) falls under the rule: nothing that no record names may go yet.
  bool earlierUnknown = false;
};

// The current release (`current`, the digest of manifest.json, when there is one), the last
// rule.keep distinct releases of the history, and every release that was current at some moment
// within rule.grace before now: a record's release was current from its time until the next
// record's.
KeptReleases keptReleases(const std::vector<Record>& records,
                          const std::optional<std::string>& current, const KeepRule& rule,
                          std::int64_t now);

}  // namespace korvel::publish
