// Where the update client finds things on the update server. Every URL is a plain concatenation:
// nothing is escaped, added or removed.
#pragma once

#include <string>
#include <string_view>

namespace korvel::update {

inline constexpr std::string_view kPlatformTag = "windows-amd64";

// The update base address of a game host: "http://<host>:7979/updates". The host is used as
// given, neither checked nor parsed.
inline std::string UpdateBase(std::string_view host) {
  return "http://" + std::string(host) + ":7979/updates";
}

// The folder of this platform's release under base, with a trailing "/".
inline std::string releaseDir(std::string_view base) {
  return std::string(base) + "/" + std::string(kPlatformTag) + "/";
}

inline std::string manifestUrl(std::string_view base) { return releaseDir(base) + "manifest.json"; }

// The release statement beside the manifest.
inline std::string statementUrl(std::string_view base) { return releaseDir(base) + "manifest.sig"; }

// The manifest a signed statement names, under its digest: that URL never changes its content, so
// no cache can pair a statement with another release's manifest.
inline std::string snapshotUrl(std::string_view base, std::string_view manifestSha256) {
  return releaseDir(base) + "manifests/" + std::string(manifestSha256) + ".json";
}

// A file's content, addressed by its SHA256 text exactly as the manifest writes it.
inline std::string blobUrl(std::string_view base, std::string_view sha256) {
  return releaseDir(base) + "blobs/" + std::string(sha256);
}

}  // namespace korvel::update
