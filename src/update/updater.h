// The update client: fetches a release's manifest from the update server and brings a directory
// into line with it, file by file, through verified downloads.
//
// The update base address is "http://" + host + ":7979/updates" (UpdateBase in urls.h); the
// manifest lies at base + "/windows-amd64/manifest.json" and each file's content at
// base + "/windows-amd64/blobs/" + its SHA256 text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "update/manifest.h"
#include "update/observer.h"
#include "update/statement.h"

namespace korvel::update {

// What a sync did. `changed` counts the files downloaded and put in place, also when the sync
// stopped early: then `error` says why, and the files counted stay in place.
struct SyncResult {
  int changed = 0;
  std::optional<Error> error;

  bool ok() const { return !error; }
};

// What an Updater works with. Every part left out is the process's own.
struct UpdaterParts {
  // The release keys trusted. None: the manifest is fetched unsigned, as before signed releases.
  std::span<const ReleaseKey> keys{};
  // The clients of the manifest exchanges and of the blob downloads. Null: the process's two,
  // made on first use and kept for the run, which share one connection pool (10 s per exchange
  // for the manifest, 600 s per blob).
  http::HttpClient* manifestClient = nullptr;
  http::HttpClient* blobClient = nullptr;
  // The time of day in seconds since the epoch, against which statements expire. Empty: the
  // system clock.
  std::function<std::int64_t()> now{};
  // Hears of a sync's progress as it goes. Null: nobody.
  SyncObserver* observer = nullptr;
};

class Updater {
 public:
  Updater();  // keyless, with the process's clients and clock
  explicit Updater(UpdaterParts parts);

  // The manifest of the release to install in dir.
  //
  // Without keys: gets and decodes base + "/windows-amd64/manifest.json" (dir is not used).
  // Errors: the HTTP client's own (`Get "URL": ...`, `parse "URL": ...`), "URL: 404 Not Found" for
  // a status other than 200, "URL: <decoder error>", "URL: empty version".
  //
  // With keys: first gets base + "/windows-amd64/manifest.sig" (at most 4096 bytes), verifies it
  // with one of the keys, refuses it when expired or older than the highest sequence dir has
  // accepted, then gets the manifest it names, base + "/windows-amd64/manifests/<its sha256>.json",
  // no further than its signed size, and decodes it only when its SHA-256 matches; last it records
  // the sequence and the manifest's size and digest in dir. A genuine, unexpired statement older
  // than the one dir has accepted is not refused when dir holds that record: the manifest recorded
  // is fetched instead, by its digest (Manifest::OlderOffered tells). Every refusal names the URL:
  // "URL: signature does not verify", "URL: statement expired on DATE", "URL: release older than
  // the one installed (sequence N < M)", "URL: manifest does not match its signed digest". A state
  // file in dir that cannot be read stops it, naming the file. The caller must have dir to
  // itself: a temporary state file that a run which died left behind is removed here.
  Result<Manifest> Fetch(const std::string& base, const std::string& dir = {}) const;

  // Brings dir into line with m: every listed file whose content does not have its SHA256 is
  // downloaded from base, verified, and put in place of the old file. Files not listed are left
  // alone. `log` (may be empty) receives progress lines without a line end: "downloading N
  // file(s)..." and "  i/N path". Errors: "manifest: unsafe path \"p\"" before any download, or
  // "path: <download error>" for the first download that failed.
  SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                     std::function<void(std::string_view)> log) const;

 private:
  std::span<const ReleaseKey> keys_;
  http::HttpClient& manifestClient_;
  http::HttpClient& blobClient_;
  std::function<std::int64_t()> now_;
  SyncObserver* observer_;
};

// A keyless Updater's Fetch, for programs and tests without release keys.
Result<Manifest> Fetch(const std::string& base);

// A keyless Updater's SyncDir, with `observer` when given.
SyncResult SyncDir(const Manifest& m, const std::string& base, const std::string& dir,
                   std::function<void(std::string_view)> log, SyncObserver* observer = nullptr);

}  // namespace korvel::update
