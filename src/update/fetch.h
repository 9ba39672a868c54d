// The manifest request and the two HTTP clients of the update client.
#pragma once

#include <string>

#include "http/client.h"
#include "update/update.h"

namespace korvel::update {

// The two clients of the process, made on first use and kept for the run; they share one
// connection pool.
http::HttpClient& manifestClient();  // 10 s per exchange
http::HttpClient& blobClient();      // 600 s per exchange

Result<Manifest> fetch(const std::string& base, http::HttpClient& client = manifestClient());

}  // namespace korvel::update
