// The update client: fetches a release's manifest from the update server and brings a directory
// into line with it, file by file, through verified downloads.
//
// The update base address is "http://" + host + ":7979/updates"; the manifest lies at
// base + "/windows-amd64/manifest.json" and each file's content at
// base + "/windows-amd64/blobs/" + its SHA256 text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/observer.h"
#include "update/statement.h"

namespace korvel::update {

// One file of a release. JSON keys "path", "sha256", "size".
struct File {
  std::string Path;    // relative to the install directory, "/" separated
  std::string SHA256;  // hexadecimal, compared without regard to case, used verbatim in the URL
  std::int64_t Size = 0;
};

// One release. JSON keys "version", "files".
struct Manifest {
  std::string Version;
  std::vector<File> Files;
  // Not part of the document: set when the manifest came with a verified statement. The sync
  // then reads each blob no further than its entry's Size.
  bool Signed = false;
  // Not part of the document: set when the server offered a genuine signed release older than the
  // one installed (a cache that has not caught up after a publish). The manifest is then the
  // installed release's, and these are the sequence offered and the one installed.
  std::uint64_t OlderOffered = 0;
  std::uint64_t InstalledSequence = 0;
};

// Gets and decodes the manifest at base + "/windows-amd64/manifest.json" (10-second limit for the
// whole exchange). Errors: the HTTP client's own (`Get "URL": ...`, `parse "URL": ...`),
// "URL: 404 Not Found" for a status other than 200, "URL: <decoder error>", "URL: empty version".
Result<Manifest> Fetch(const std::string& base);

// Fetch for the install directory dir. Without keys it is Fetch, nothing more. With keys it first
// gets base + "/windows-amd64/manifest.sig" (at most 4096 bytes), verifies it with one of keys,
// refuses it when expired or older than the highest sequence dir has accepted, then gets the
// manifest it names, base + "/windows-amd64/manifests/<its sha256>.json", no further than its
// signed size, and decodes it only when its SHA-256 matches; last it records the sequence and
// the manifest's size and digest in dir. A genuine, unexpired statement older than the one dir
// has accepted is not refused when dir holds that record: the manifest recorded is fetched
// instead, by its digest (Manifest::OlderOffered tells). Every refusal names the URL:
// "URL: signature does not verify", "URL: statement expired on DATE", "URL: release older than the
// one installed (sequence N < M)", "URL: manifest does not match its signed digest". A state file in dir that cannot be read stops it, naming the file.
// The caller must have dir to itself: a temporary state file that a run which died left behind
// is removed here.
Result<Manifest> FetchRelease(const std::string& base, const std::string& dir,
                              std::span<const ReleaseKey> keys);

// What a sync did. `changed` counts the files downloaded and put in place, also when the sync
// stopped early: then `error` says why, and the files counted stay in place.
struct SyncResult {
  int changed = 0;
  std::optional<Error> error;

  bool ok() const { return !error; }
};

// Brings dir into line with m: every listed file whose content does not have its SHA256 is
// downloaded from base (600-second limit per file), verified, and put in place of the old file.
// Files not listed are left alone. `log` (may be empty) receives progress lines without a line
// end: "downloading N file(s)..." and "  i/N path". Errors: "manifest: unsafe path \"p\"" before
// any download, or "path: <download error>" for the first download that failed. `observer`, when
// given, hears of the sync's progress as it goes.
SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                   std::function<void(std::string_view)> log, SyncObserver* observer = nullptr);

}  // namespace korvel::update
