#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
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
Result<platform::P256Signature> signText(EVP_PKEY* k, std::string_view text) {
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

// How asking for the passphrase of an encrypted key went.
struct Passphrase {
  bool asked = false;
  int outcome = 0;  // what OpenSSL's terminal prompt gave: 0 a passphrase, -2 interrupted
};

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// OpenSSL's own prompt on the terminal, with its outcome kept: a failed read of an encrypted key
// is told apart from a file that holds no key. OpenSSL passes a Ctrl-C on the prompt to the
// process once the terminal is back in order; here it ends the prompt instead of the process, so
// that the error can say so (a Ctrl-C ignored by the caller stays ignored).
int askPassphrase(char* buf, int size, int rwflag, void* data) {
  auto* p = static_cast<Passphrase*>(data);
  // OpenSSL tries its decoders one after the other; a prompt that was cut short is not put again.
  if (p->asked && p->outcome != 0) return -1;
  p->asked = true;
  const char* prompt = EVP_get_pw_prompt();
  struct sigaction catcher {};
  catcher.sa_handler = onInterrupt;
  sigemptyset(&catcher.sa_mask);
  struct sigaction before {};
  const bool catching = sigaction(SIGINT, nullptr, &before) == 0 &&
                        before.sa_handler != SIG_IGN &&
                        sigaction(SIGINT, &catcher, nullptr) == 0;
  interrupted = 0;
  p->outcome = EVP_read_pw_string_min(buf, 0, size, prompt ? prompt : "Enter PEM pass phrase:",
                                      rwflag);
  if (catching) sigaction(SIGINT, &before, nullptr);
  if (interrupted) p->outcome = -2;
  if (p->outcome != 0) {
    OPENSSL_cleanse(buf, static_cast<std::size_t>(size));
    return -1;
  }
  return static_cast<int>(std::strlen(buf));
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
  Passphrase passphrase;
  impl->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, askPassphrase, &passphrase));
  if (!impl->pkey) {
    const std::string detail = opensslError();
    if (passphrase.asked && passphrase.outcome == -2)
      return fail("signing key " + name + ": passphrase entry interrupted");
    if (passphrase.asked && passphrase.outcome != 0)
      return fail("signing key " + name + ": no passphrase given");
    if (passphrase.asked) return fail("signing key " + name + ": wrong passphrase");
    return fail("signing key " + name + ": not a PEM private key: " + detail);
  }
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

Result<platform::P256Signature> SigningKey::sign(std::string_view text) const {
  return signText(impl_->pkey.get(), text);
}

}  // namespace korvel::publish
