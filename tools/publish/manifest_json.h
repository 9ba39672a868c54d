// The manifest document that the update client fetches, as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::publish {

// The update client reads at most this many bytes of a manifest.
inline constexpr std::size_t kManifestLimit = 8388608;

struct ManifestEntry {
  std::string path;    // "/" between names
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// {"version": ..., "files": [...]} with one entry per line, in the given order, ending in a line
// feed.
std::string manifestJson(std::string_view version, const std::vector<ManifestEntry>& files);

}  // namespace korvel::publish
