// ECDSA P-256 verification through BCrypt (CNG).
#include <windows.h>
// bcrypt.h needs the types of windows.h
#include <bcrypt.h>

#include <cstring>

#include "platform/ecdsa.h"

namespace korvel::platform {
namespace {

struct Provider {
  BCRYPT_ALG_HANDLE h = nullptr;
  Provider() {
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
  }
  ~Provider() {
    if (h) BCryptCloseAlgorithmProvider(h, 0);
  }
};

struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h) BCryptDestroyKey(h);
  }
};

}  // namespace

bool verifyP256(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig) {
  static Provider provider;
  if (!provider.h) return false;  // no ECDSA on this system: nothing verifies

  // BCRYPT_ECCKEY_BLOB followed by X and Y.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, key.data(), key.size());
  Key k;
  if (BCryptImportKeyPair(provider.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k.h, blob, sizeof blob, 0) !=
      0) {
    return false;
  }
  return BCryptVerifySignature(k.h, nullptr, const_cast<PUCHAR>(digest.data()),
                               static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(sig.data()),
                               static_cast<ULONG>(sig.size()), 0) == 0;
}

}  // namespace korvel::platform
