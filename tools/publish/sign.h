// The publisher's signing key (libcrypto; the Windows build of korvel-publish cannot sign).
#pragma once

#include <filesystem>
#include <memory>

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

  // s with its key id and the signature over its canonical text filled in.
  Result<update::Statement> sign(update::Statement s) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loads a PEM public key ("openssl pkey -pubout"), an ECDSA P-256 one, as the setup holds it.
Result<update::ReleaseKey> loadPublicKey(const std::filesystem::path& keyFile);

}  // namespace korvel::publish
