// Decoding the manifest document that the update server sends.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json_tokens.h"
#include "update/update.h"

namespace korvel::update {

// A manifest body is read through this cap; the decoder sees the end of input after it. A signed
// statement may not promise a larger manifest.
inline constexpr std::size_t kManifestCap = 8388608;

// Reads up to buf.size() bytes; 0 at the end of the input.
using ByteSource = json::Source;

// Decodes the first JSON value of the input (at most kManifestCap bytes of it) into a manifest.
// Top-level null gives an empty manifest. A read error of `read` is returned unchanged.
Result<Manifest> decodeManifest(const ByteSource& read);
Result<Manifest> decodeManifest(std::string_view bytes);
// The same through another cap than kManifestCap, so that tests can reach the cap with small
// bodies.
Result<Manifest> decodeManifest(const ByteSource& read, std::size_t cap);

}  // namespace korvel::update
