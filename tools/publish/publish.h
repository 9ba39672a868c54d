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
#include "update/statement.h"
#include "publish/history.h"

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
  // The PIN or passphrase of each key of signKeys, the first line of a file: one file serves every
  // key, or one file each, in the order of signKeys; none: asked for on the terminal.
  std::vector<std::filesystem::path> passFiles;
  std::int64_t expiresIn = 30 * 86400;
  // Public keys that the statement there before may also be signed with (a key rotation); the
  // signing keys' own public halves are always trusted.
  std::vector<std::filesystem::path> trustKeys;
  // The sequence to sign instead of the next one (see nextSequence).
  std::optional<std::uint64_t> sequence;
  // Files larger than this are named in the summary (0: none): a player must fetch each file
  // within the setup's time limit for one exchange, which a slow link cannot do for a big one.
  std::uint64_t warnSize = std::uint64_t{100} << 20;
};

struct LargeFile {
  std::string path;
  std::uint64_t size = 0;
};

struct PublishSummary {
  std::size_t files = 0;     // entries in the manifest
  std::uint64_t bytes = 0;   // their sizes added up
  std::size_t blobs = 0;     // distinct contents among them
  std::size_t newBlobs = 0;  // blobs that were not there before and have been written now
  std::filesystem::path manifest;
  std::string manifestSha256;             // its snapshot is manifests/<manifestSha256>.json
  std::optional<std::uint64_t> sequence;  // the statement's, when signed
  std::vector<LargeFile> large;           // files above warnSize, in manifest order
};

struct PromoteSummary {
  Record record;  // as added to the history
  std::filesystem::path manifest;
};

// Checks the whole release before anything is written: a refused release (see scanRelease, an
// empty or invalid version label, a manifest beyond the client's size limit, one folder inside
// the other, a key that does not load, a statement there before that cannot be built on) leaves
// UPDATES_DIR untouched but for its folders ("windows-amd64/blobs").
//
// Then reads each file once, hashing it while it is copied into a temporary file beside the
// blobs. The manifest and the statement are made and checked as the setup will check them; only
// then is anything renamed into place: each new blob to its digest name (a blob that exists is
// never rewritten), the manifest's snapshot, the statement, and last the manifest, each through
// a temporary file and a rename, so a server never serves one that is half written or names a
// missing blob. Blobs and snapshots of earlier releases are kept: clients that fetched an earlier
// manifest or statement may still be reading them (korvel-publish prune decides when they go).
// The history record comes last of all (history.h).
//
// From the first write on, the tree's lock is held (tree.h): a second publisher waits, or fails
// naming the tree, and the sequence is taken from the statement under that lock.
Result<PublishSummary> publishRelease(const PublishOptions& options);

// What manifest.json of the tree at platformDir holds, as a Found record dated by its file time;
// nullopt when there is none. Fails when it cannot be read or does not decode.
Result<std::optional<Record>> currentRelease(const std::filesystem::path& platformDir);

// The history's records for `release`: those with that version label, or else those whose
// manifest digest begins with it (4 digits at least), oldest first. Fails when there are none.
Result<std::vector<Record>> findRelease(const std::vector<Record>& history,
                                        std::string_view release);

// Makes an earlier release of the history current again from its snapshot, under the tree's
// lock: `release` as findRelease takes it (a label published more than once means its latest
// release). Refused, with nothing written, when the snapshot or any blob it lists is gone. With a
// key, a statement is signed with the next sequence, so that setups which accepted a later
// release accept it. Of `options` only updatesDir and the signing fields count.
Result<PromoteSummary> promoteRelease(const PublishOptions& options, std::string_view release);

struct ResignSummary {
  std::string version;                // the release's version label
  update::Statement before, after;    // the statement there before, and the one written
};

// Renews the statement of the tree's current release, under the tree's lock: the same manifest,
// the next sequence, a new expiry (expiresIn from now), signed with the keys of `options`. No
// release folder is needed. The statement there must verify with a signing key or a -trust key
// (an expired one will do: renewing it is the way out), its snapshot must be there and match it,
// and manifest.json must be that snapshot (a tree whose manifest.json moved on, through an
// unsigned publish, is published or promoted with -sign instead). Only manifest.sig is written.
Result<ResignSummary> resignRelease(const PublishOptions& options);

}  // namespace korvel::publish
