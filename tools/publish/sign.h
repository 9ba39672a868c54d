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
  // Loads the PEM private key at keyFile: an ECDSA P-256 key, as "openssl genpkey" writes it (an
  // encrypted one asks for its passphrase on the terminal).
  static Result<SigningKey> load(const std::filesystem::path& keyFile);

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
