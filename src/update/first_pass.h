// The first pass of a sync: check every manifest path, hash the listed files that are on disk,
// and say which entries need a download.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/manifest.h"
#include "update/observer.h"

namespace korvel::update {

// The entry's path as the sync uses it: accepted by the path rules, relative, and not the root
// itself. Empty when the path is refused.
std::string checkedRel(const File& f);

// How many threads hash local files under root: the core count, at most 4; one where the disk
// pays for seeks, so that a spinning disk reads one file after the other.
unsigned hashWorkers(const std::string& root);

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits, read through buf; adds
// each chunk's size to *hashed when given.
Result<std::string> hashFile(const std::string& path, std::span<char> buf,
                             std::atomic<std::uint64_t>* hashed = nullptr);
// The same through a buffer of its own.
Result<std::string> hashFile(const std::string& path);

// Checks every entry's path, in manifest order, before anything is hashed: a refused path fails
// with "manifest: unsafe path \"p\"". Then hashes each listed local file once (a path listed
// twice is read once) and returns the indices into m.Files of the entries whose local digest
// differs from their SHA256 without regard to letter case, in manifest order. A file that cannot
// be read has the empty digest. Runs on `workers` threads of its own (see hashWorkers) and returns
// when all of them have ended; tells `observer` how far the hashing has come from this thread.
Result<std::vector<std::size_t>> firstPass(const Manifest& m, const std::string& root,
                                           unsigned workers, SyncObserver& observer);

}  // namespace korvel::update
