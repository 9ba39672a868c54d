#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "platform/fs.h"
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

// OpenSSL 3.0 reaches a token only through the engine interface, which it keeps but marks as
// deprecated; a key an engine loaded is a legacy EC_KEY whose parameters are not exported to a
// provider, so its curve and point are read through the legacy calls too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool legacyPoint(EVP_PKEY* k, update::ReleaseKey* out) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(k);
  const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
  const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
  if (!group || !point || EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1) return false;
  unsigned char buf[65];
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) !=
      sizeof buf) {
    return false;
  }
  if (out) std::memcpy(out->point.data(), buf + 1, 64);
  return true;
}
#pragma GCC diagnostic pop

bool isP256(EVP_PKEY* k) {
  char group[64] = {};
  std::size_t len = 0;
  if (!EVP_PKEY_is_a(k, "EC")) return false;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1)
    return std::string_view(group, len) == "prime256v1";
  ERR_clear_error();
  return legacyPoint(k, nullptr);
}

bool publicPoint(EVP_PKEY* k, update::ReleaseKey& out) {
  if (legacyPoint(k, &out)) return true;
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
  const std::string* given = nullptr;  // read from a file: no prompt
};

// A secret that is wiped from memory when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The first line of a PIN or passphrase file, without its line end ("\n" or "\r\n").
Status readSecretFile(const std::filesystem::path& file, Secret& out) {
  const std::string name = quote(pathBytes(file));
  auto bytes = platform::readFile(pathBytes(file));
  if (!bytes) return fail("passphrase file " + name + " cannot be read: " + bytes.error().text());
  // As ssh does with its keys: a secret that other users can read is no longer one.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    Secret drop;
    drop.text = std::move(*bytes);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail("passphrase file " + name + " can be read or written by other users (mode " + mode +
                "): chmod 600 it");
  }
  Secret all;
  all.text = std::move(*bytes);
  const std::size_t end = all.text.find('\n');
  out.text.assign(all.text, 0, end == std::string::npos ? all.text.size() : end);
  if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
  if (out.text.empty())
    return fail("passphrase file " + name + " is empty: its first line is the passphrase or PIN");
  if (out.text.find('\0') != std::string::npos)
    return fail("passphrase file " + name + " holds a NUL byte");
  return {};
}

// Gives OpenSSL the passphrase read from a file, once: a second call means it did not fit.
int givePassphrase(char* buf, int size, int, void* data) {
  auto* p = static_cast<Passphrase*>(data);
  if (p->asked) return -1;
  p->asked = true;
  if (p->given->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, p->given->data(), p->given->size());
  return static_cast<int>(p->given->size());
}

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


// The engine's ERR_... entries that say why a key could not be had, as an operator reads them.
std::string tokenError(bool pinFromFile) {
  std::string why;
  std::string all;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* reason = ERR_reason_error_string(e);
    const std::string r = reason ? reason : "";
    if (!r.empty()) all += (all.empty() ? "" : "; ") + r;
    if (!why.empty()) continue;
    if (r == "PIN incorrect" || r == "PIN len range" || r == "PIN invalid") {
      why = pinFromFile ? "wrong PIN (from the passphrase file)" : "wrong PIN";
    } else if (r == "PIN locked") {
      why = "the token's PIN is locked (too many wrong tries); its security officer can unlock it";
    } else if (r == "object not found") {
      why = "no such private key on the token (check token= and object= or id=; pkcs11-tool "
            "--list-objects lists them)";
    } else if (r == "invalid id") {
      why = "not a PKCS#11 URI the engine understands (pkcs11:token=...;object=...)";
    } else if (r == "token not present" || r == "slot not found") {
      why = "no such token (is it plugged in, and is its module the one given?)";
    } else if (r == "Unable to load PKCS#11 module") {
      why = "the token's PKCS#11 module cannot be loaded (check module-path in the URI, or "
            "PKCS11_MODULE_PATH)";
    }
  }
  if (!why.empty()) return why;
  if (!pinFromFile) {
    return "cannot load the key" + (all.empty() ? "" : ": " + all) +
           " (a token that needs a PIN: give -pass-file FILE, or run on a terminal)";
  }
  return "cannot load the key" + (all.empty() ? "" : ": " + all);
}

// %XX escapes of a URI attribute value.
std::optional<std::string> percentDecode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A PKCS#11 URI split into what the engine is given (the path part) and the module to load.
struct TokenUri {
  std::string path;
  std::optional<std::string> module;
};

Result<TokenUri> parseTokenUri(std::string_view uri) {
  TokenUri t;
  const std::size_t q = uri.find('?');
  t.path = std::string(uri.substr(0, q));
  for (std::string_view attr : {"pin-value=", "pin-source="}) {
    if (uri.find(attr) != std::string_view::npos) {
      return fail("the URI must not carry the PIN (" +
                  std::string(attr.substr(0, attr.size() - 1)) + "): give it with -pass-file FILE");
    }
  }
  if (q == std::string_view::npos) return t;
  std::string_view query = uri.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view a = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (a.starts_with("module-path=")) {
      auto m = percentDecode(a.substr(12));
      if (!m || m->empty()) return fail("bad module-path in the URI");
      t.module = std::move(*m);
    } else if (!a.empty()) {
      return fail("unsupported query attribute " + quote(a.substr(0, a.find('='))) +
                  " in the URI (module-path is the one known)");
    }
  }
  return t;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct EngineRef {
  ENGINE* e = nullptr;
  bool initialised = false;
  EngineRef() = default;
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  ~EngineRef() {
    if (initialised) ENGINE_finish(e);
    if (e) ENGINE_free(e);
  }
};

// Loads the token's key through OpenSSL's "pkcs11" engine (Debian: libengine-pkcs11-openssl).
// The engine stays initialised for as long as the key is used: it does the signing on the token.
Result<EVP_PKEY*> loadTokenKey(const TokenUri& uri, const Secret* pin, EngineRef& engine) {
  ENGINE_load_builtin_engines();
  engine.e = ENGINE_by_id("pkcs11");
  if (!engine.e) {
    ERR_clear_error();
    return fail(std::string("OpenSSL's pkcs11 engine cannot be loaded (Debian package "
                            "libengine-pkcs11-openssl)"));
  }
  if (uri.module && ENGINE_ctrl_cmd_string(engine.e, "MODULE_PATH", uri.module->c_str(), 0) != 1)
    return fail("module " + quote(*uri.module) + ": " + opensslError());
  if (pin && ENGINE_ctrl_cmd_string(engine.e, "PIN", pin->text.c_str(), 0) != 1)
    return fail("the engine takes no PIN: " + opensslError());
  if (ENGINE_init(engine.e) != 1) {
    return fail("the pkcs11 engine does not start" +
                (uri.module ? " with module " + quote(*uri.module) : std::string()) + ": " +
                opensslError());
  }
  engine.initialised = true;
  EVP_PKEY* k = ENGINE_load_private_key(engine.e, uri.path.c_str(), pin ? nullptr : UI_OpenSSL(),
                                        nullptr);
  if (!k) return fail(tokenError(pin != nullptr));
  ERR_clear_error();
  return k;
}
#pragma GCC diagnostic pop

}  // namespace

struct SigningKey::Impl {
  EngineRef engine;  // a token's key is used through its engine: it goes after the key
  Owned<EVP_PKEY> pkey;
  update::ReleaseKey pub{};
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

const update::ReleaseKey& SigningKey::publicKey() const { return impl_->pub; }

Result<SigningKey> SigningKey::load(const std::filesystem::path& key,
                                    const std::filesystem::path& passFile) {
  const std::string keyText = pathBytes(key);
  const bool onToken = keyText.starts_with("pkcs11:");
  // A URI with a PIN in it is refused below; its text is not repeated anywhere.
  const bool pinInUri = onToken && (keyText.find("pin-value=") != std::string::npos ||
                                    keyText.find("pin-source=") != std::string::npos);
  const std::string name = !onToken ? quote(keyText)
                           : pinInUri ? std::string("on the token")
                                      : "on the token " + quote(keyText);
  Secret pass;
  if (!passFile.empty()) {
    if (auto st = readSecretFile(passFile, pass); !st)
      return fail("signing key " + name + ": " + st.error().text());
  }
  auto impl = std::make_unique<Impl>();
  if (onToken) {
    auto uri = parseTokenUri(keyText);
    if (!uri) return fail("signing key " + name + ": " + uri.error().text());
    auto k = loadTokenKey(*uri, passFile.empty() ? nullptr : &pass, impl->engine);
    if (!k) return fail("signing key " + name + ": " + k.error().text());
    impl->pkey.reset(*k);
  } else {
    Owned<BIO> bio(BIO_new_file(key.c_str(), "r"));
    if (!bio) return fail("signing key " + name + ": " + opensslError());
    Passphrase passphrase;
    if (!passFile.empty()) passphrase.given = &pass.text;
    impl->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                             passFile.empty() ? askPassphrase : givePassphrase,
                                             &passphrase));
    if (!impl->pkey) {
      const std::string detail = opensslError();
      if (passphrase.asked && passphrase.given)
        return fail("signing key " + name + ": wrong passphrase (from " +
                    quote(pathBytes(passFile)) + ")");
      if (passphrase.asked && passphrase.outcome == -2)
        return fail("signing key " + name + ": passphrase entry interrupted");
      if (passphrase.asked && passphrase.outcome != 0)
        return fail("signing key " + name +
                    ": no passphrase given (give -pass-file FILE, or run on a terminal)");
      if (passphrase.asked) return fail("signing key " + name + ": wrong passphrase");
      return fail("signing key " + name + ": not a PEM private key: " + detail);
    }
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
