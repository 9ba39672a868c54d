// The manifest request and the two HTTP clients of the update client.
#pragma once

#include <string>

#include "platform/http.h"
#include "update/update.h"

namespace korvel::update {

// The two clients of the process, made on first use and kept for the run; they share one
// connection pool.
platform::HttpClient& manifestClient();  // 10 s per exchange
platform::HttpClient& blobClient();      // 600 s per exchange

Result<Manifest> fetch(const std::string& base, platform::HttpClient& client = manifestClient());

}  // namespace korvel::update
