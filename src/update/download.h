// The verified download of one file of a release.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/client.h"
#include "update/manifest.h"
#include "update/observer.h"

namespace korvel::update {

// Downloads f's blob from base to dst through a temporary file ".update-N" beside it, verifying
// the digest before the temporary file replaces dst. Uses only f.SHA256. `observer` hears of every
// piece of the body written to the temporary file. With maxBytes, a body longer than that fails
// the download (the blob of a signed release is read no further than its Size). The temporary
// file never takes a name of listedTemps (listedTempPaths of the manifest).
Status download(const std::string& base, const File& f, const std::string& dst,
                http::HttpClient& client, SyncObserver* observer = nullptr,
                std::optional<std::int64_t> maxBytes = std::nullopt,
                std::span<const std::string> listedTemps = {});

}  // namespace korvel::update
