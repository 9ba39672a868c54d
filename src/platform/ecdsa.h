// ECDSA signature verification on the NIST P-256 curve (OpenSSL's libcrypto on POSIX, BCrypt on
// Windows). Verification only: the programs that run on players' machines never sign.
#pragma once

#include <array>
#include <cstdint>

#include "platform/sha256.h"  // Sha256Digest

namespace korvel::platform {

// A public key as its uncompressed point: X then Y, 32 big-endian bytes each.
using P256Point = std::array<std::uint8_t, 64>;
// A signature as r then s, 32 big-endian bytes each.
using P256Signature = std::array<std::uint8_t, 64>;

// True when sig is a valid signature by key over the message whose SHA-256 is digest. A point
// that is not on the curve, or r or s out of range, is simply not valid.
bool verifyP256(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig);

}  // namespace korvel::platform
