// SHA-256 (OpenSSL's libcrypto on POSIX, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::platform {

// A SHA-256 digest.
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest's 32 bytes. Call once, this or hexDigest.
  Sha256Digest digest();
  // The digest as 64 lower-case hexadecimal digits. Call once, this or digest.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
