// Publishing a release: turns a folder of release files into the update server's static tree,
//   UPDATES_DIR/windows-amd64/manifest.json
//   UPDATES_DIR/windows-amd64/blobs/<sha256 of the content>
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::publish {

inline constexpr std::string_view kPlatformTag = "windows-amd64";

struct PublishOptions {
  std::string version;               // the release's version label; not empty, valid UTF-8
  std::filesystem::path releaseDir;  // the files as they are to lie in the install directory
  std::filesystem::path updatesDir;  // the tree the update server serves under /updates
  bool progress = false;             // a progress line on standard error, redrawn in place
  // With keys: a statement "manifest.sig" signed by each is written beside the manifest, just
  // before it, valid for expiresIn seconds, its sequence one more than that of the statement there
  // before (see nextSequence), and the manifest also as manifests/<its sha256>.json. The first
  // key also makes the signature that setups from before several keys read.
  std::vector<std::filesystem::path> signKeys;
  std::int64_t expiresIn = 30 * 86400;
  // Public keys that the statement there before may also be signed with (a key rotation); the
  // signing keys' own public halves are always trusted.
  std::vector<std::filesystem::path> trustKeys;
  // The sequence to sign instead of the next one (see nextSequence).
  std::optional<std::uint64_t> sequence;
};

struct PublishSummary {
  std::size_t files = 0;     // entries in the manifest
  std::uint64_t bytes = 0;   // their sizes added up
  std::size_t blobs = 0;     // distinct contents among them
  std::size_t newBlobs = 0;  // blobs that were not there before and have been written now
  std::filesystem::path manifest;
};

// Checks the whole release before anything is written: a refused release (see scanRelease, an
// empty or invalid version label, a manifest beyond the client's size limit, one folder inside
// the other, a key that does not load, a statement there before that cannot be built on) leaves
// UPDATES_DIR untouched but for the "blobs" folder itself.
//
// Then reads each file once, hashing it while it is copied into a temporary file beside the
// blobs. The manifest and the statement are made and checked as the setup will check them; only
// then is anything renamed into place: each new blob to its digest name (a blob that exists is
// never rewritten), the manifest's snapshot, the statement, and last the manifest, each through
// a temporary file and a rename, so a server never serves one that is half written or names a
// missing blob. Blobs and snapshots of earlier releases are kept: clients that fetched an earlier
// manifest or statement may still be reading them.
Result<PublishSummary> publishRelease(const PublishOptions& options);

}  // namespace korvel::publish
