// Signing a release statement with the publisher's private key (libcrypto; the Windows build of
// korvel-publish cannot sign).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "update/statement.h"

namespace korvel::publish {

struct SignedStatement {
  update::Statement statement;  // with keyId and signature filled in
  update::ReleaseKey key;       // the public half of the signing key
};

// Loads the PEM private key at keyFile (an ECDSA P-256 key, as "openssl genpkey" writes it; an
// encrypted one asks for its passphrase on the terminal) and signs the canonical text of s.
Result<SignedStatement> signStatement(const std::filesystem::path& keyFile, update::Statement s);

}  // namespace korvel::publish
