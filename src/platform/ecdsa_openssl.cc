// ECDSA P-256 verification through libcrypto's EVP interface.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "platform/ecdsa.h"

namespace korvel::platform {
namespace {

// Deleters that let std::unique_ptr release the libcrypto objects, so every early return frees
// them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns null when the context, its init or the import fails.
Pkey importKey(const P256Point& key) {
  unsigned char encoded[65];
  // The 64-byte key is x then y, so the encoded point is 65 bytes.
  encoded[0] = 0x04;  // uncompressed point
  std::copy(key.begin(), key.end(), encoded + 1);
  // A writable array because the parameter constructor takes a non-const char*; size 0 makes it
  // measure the string itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
      OSSL_PARAM_construct_end(),
  };
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Pkey(pkey);
}

// r||s as the DER SEQUENCE that libcrypto verifies.
std::basic_string<unsigned char> derSignature(const P256Signature& sig) {
  // The first 32 bytes become r and the last 32 become s, each read as a big-endian number.
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* v = BN_bin2bn(sig.data() + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and v; on failure they are still ours, hence
  // the frees below.
  if (!s || !r || !v || ECDSA_SIG_set0(s.get(), r, v) != 1) {
    BN_free(r);
    BN_free(v);
    return {};
  }
  // With a null pointer, i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free must release.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return {};
  std::basic_string<unsigned char> out(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Any failure to import the key or encode the signature gives false, the same as a bad signature.
bool verifyP256(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig) {
  Pkey pkey = importKey(key);
  if (!pkey) return false;
  std::basic_string<unsigned char> der = derSignature(sig);
  if (der.empty()) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  // EVP_PKEY_verify gives 1 only for a valid signature, 0 for an invalid one and a negative value
  // on error.
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace korvel::platform
