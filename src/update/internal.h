// Internals of the update client, visible to its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/client.h"
#include "update/update.h"

namespace korvel::update {

inline constexpr std::string_view kPlatformTag = "windows-amd64";

// A manifest body is read through this cap; the decoder sees the end of input after it.
inline constexpr std::size_t kManifestCap = 8388608;

// The two clients of the process, made on first use and kept for the run; they share one
// connection pool.
http::HttpClient& manifestClient();  // 10 s per exchange
http::HttpClient& blobClient();      // 600 s per exchange

// Reads up to buf.size() bytes; 0 at the end of the input.
using ByteSource = std::function<Result<std::size_t>(std::span<char>)>;

// Decodes the first JSON value of the input (at most kManifestCap bytes of it) into a manifest.
// Top-level null gives an empty manifest. A read error of `read` is returned unchanged.
Result<Manifest> decodeManifest(const ByteSource& read);
Result<Manifest> decodeManifest(std::string_view bytes);
// The same through another cap than kManifestCap, so that tests can reach the cap with small
// bodies.
Result<Manifest> decodeManifest(const ByteSource& read, std::size_t cap);

Result<Manifest> fetch(const std::string& base, http::HttpClient& client = manifestClient());
Result<Manifest> fetchRelease(const std::string& base, const std::string& dir,
                              std::span<const ReleaseKey> keys, http::HttpClient& client,
                              std::int64_t now);

SyncResult syncTo(const Manifest& m, const std::string& base, const std::string& root,
                  std::function<void(std::string_view)> log,
                  http::HttpClient& client = blobClient(), const SyncProgress& progress = {});

// Progress hook of the byte loops below: told the size of every piece as it goes through. May be
// empty.
using ByteCounter = std::function<void(std::size_t)>;

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits.
Result<std::string> hashFile(const std::string& path);

// Removes the temporary files (".update-N") that downloads of a run that died left in the
// directories of m's files under root. The caller must have root to itself (the setup holds its
// lock): a temporary file of a download in progress would go as well. Removes nothing else and
// reports nothing; a file that cannot be removed stays.
void removeDebris(const Manifest& m, const std::string& root);

// Whether name is that of a download's temporary file: ".update-" and a number as the downloads
// write it (decimal, no leading zero, at most 4294967295).
bool isTempName(std::string_view name);

// Downloads f's blob to dst through a temporary file ".update-N" beside it, verifying the digest
// Downloads f's blob to dst through a temporary file ".update-N" beside it, verifying the digest
// before the temporary file replaces dst. Uses only f.SHA256. `received` hears of every piece of
// the body written to the temporary file. With maxBytes, a body longer than that fails the
// download (the blob of a signed release is read no further than its Size).
Status download(const std::string& base, const File& f, const std::string& dst,
                http::HttpClient& client = blobClient(), const ByteCounter& received = {},
                std::optional<std::int64_t> maxBytes = std::nullopt);

}  // namespace korvel::update
