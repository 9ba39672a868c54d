// The manifest fetch of a program with release keys: the signed statement first, then the
// manifest it signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "http/client.h"
#include "update/update.h"

namespace korvel::update {

// FetchRelease with the client and the time of day given.
Result<Manifest> fetchRelease(const std::string& base, const std::string& dir,
                              std::span<const ReleaseKey> keys, http::HttpClient& client,
                              std::int64_t now);

}  // namespace korvel::update
