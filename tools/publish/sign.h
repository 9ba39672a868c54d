// The publisher's signing key (libcrypto; the Windows build of korvel-publish cannot sign).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "update/statement.h"

namespace korvel::publish {

class SigningKey {
 public:
  // Loads an ECDSA P-256 private key: either the PEM file at key, as "openssl genpkey" writes it,
  // or, when key begins with "pkcs11:", a key on a hardware token named by that PKCS#11 URI
  // (RFC 7512, e.g. "pkcs11:token=studio;object=release-1"), reached through OpenSSL's "pkcs11"
  // engine. A "module-path" query attribute picks the token's PKCS#11 library; without it the
  // engine's own default (PKCS11_MODULE_PATH, else every module p11-kit knows) is used.
  //
  // The token's PIN, or the passphrase of an encrypted PEM key, is the first line of passFile
  // (its line end not included) when one is given, so that no terminal is needed; otherwise it
  // is asked for on the terminal. A URI that carries the PIN itself (pin-value, pin-source) is
  // refused: a secret on a command line shows in every process list. No error text holds the
  // secret.
  static Result<SigningKey> load(const std::filesystem::path& key,
                                 const std::filesystem::path& passFile = {});

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // The public half, as the setup holds it.
  const update::ReleaseKey& publicKey() const;

  // ECDSA over SHA-256 of text, as r||s.
  Result<platform::P256Signature> sign(std::string_view text) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loads a PEM public key ("openssl pkey -pubout"), an ECDSA P-256 one, as the setup holds it.
Result<update::ReleaseKey> loadPublicKey(const std::filesystem::path& keyFile);

}  // namespace korvel::publish
