#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/quote.h"
#include "publish/release_tree.h"
#include "publish/sign.h"

namespace korvel::publish {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown libcrypto error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool isP256(EVP_PKEY* k) {
  char group[64] = {};
  std::size_t len = 0;
  return EVP_PKEY_is_a(k, "EC") &&
         EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) ==
             1 &&
         std::string_view(group, len) == "prime256v1";
}

bool publicPoint(EVP_PKEY* k, update::ReleaseKey& out) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
            BN_bn2binpad(x, out.point.data(), 32) == 32 &&
            BN_bn2binpad(y, out.point.data() + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  return ok;
}

// ECDSA over SHA-256(text), as r||s.
Result<platform::P256Signature> signText(EVP_PKEY* k, const std::string& text) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, nullptr, 0) != 1) {
    return fail("sign: " + opensslError());
  }
  std::vector<unsigned char> der(len);
  const auto* msg = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_DigestSign(ctx.get(), der.data(), &len, msg, text.size()) != 1)
    return fail("sign: " + opensslError());
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail("sign: " + opensslError());
  platform::P256Signature out{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return fail("sign: signature of unexpected size");
  }
  return out;
}

}  // namespace

struct SigningKey::Impl {
  Owned<EVP_PKEY> pkey;
  update::ReleaseKey pub{};
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

const update::ReleaseKey& SigningKey::publicKey() const { return impl_->pub; }

Result<SigningKey> SigningKey::load(const std::filesystem::path& keyFile) {
  const std::string name = quote(pathBytes(keyFile));
  Owned<BIO> bio(BIO_new_file(keyFile.c_str(), "r"));
  if (!bio) return fail("signing key " + name + ": " + opensslError());
  auto impl = std::make_unique<Impl>();
  impl->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!impl->pkey)
    return fail("signing key " + name + ": not a PEM private key: " + opensslError());
  if (!isP256(impl->pkey.get()) || !publicPoint(impl->pkey.get(), impl->pub))
    return fail("signing key " + name + ": not an ECDSA P-256 key");
  return SigningKey(std::move(impl));
}

Result<update::ReleaseKey> loadPublicKey(const std::filesystem::path& keyFile) {
  const std::string name = quote(pathBytes(keyFile));
  Owned<BIO> bio(BIO_new_file(keyFile.c_str(), "r"));
  if (!bio) return fail("trusted key " + name + ": " + opensslError());
  Owned<EVP_PKEY> pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail("trusted key " + name + ": not a PEM public key: " + opensslError());
  update::ReleaseKey key{};
  if (!isP256(pkey.get()) || !publicPoint(pkey.get(), key))
    return fail("trusted key " + name + ": not an ECDSA P-256 key");
  return key;
}

Result<update::Statement> SigningKey::sign(update::Statement s) const {
  s.keyId = update::keyId(impl_->pub);
  auto sig = signText(impl_->pkey.get(), update::canonicalText(s));
  if (!sig) return fail(sig.error());
  s.signature = *sig;
  return s;
}

}  // namespace korvel::publish
