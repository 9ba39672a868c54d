// korvel-publish keyid PUB.pem...: the key ID of each release public key, as statements, the
// setup's and the publisher's messages and build records name keys.
#include <array>
#include <string>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/flags.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "publish/verbs.h"
#include "update/statement.h"

namespace korvel::publish {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish keyid PUB.pem...\n"
    "\n"
    "Prints the key ID of each ECDSA P-256 public key (PEM, as \"openssl pkey -pubout\" writes\n"
    "it): the SHA-256 of its DER SubjectPublicKeyInfo in hexadecimal, the same as\n"
    "  openssl pkey -pubin -in PUB.pem -outform DER | sha256sum\n"
    "Statements, the messages of korvel-publish and of the setup, and the build record of\n"
    "scripts/release name keys by it. With several files, each line is \"ID  FILE\".\n";

// No flags at all: every argument after the verb is a public key file.
constexpr std::array<FlagSpec, 0> kFlags = {};

}  // namespace

int keyidVerb(std::span<const std::string> argv) {
  int status = 0;
  auto args = parseFlags(argv, kFlags, kUsage, status);
  if (!args) return status;
  if (args->operands.empty()) return usageError("expected PUB.pem", kUsage);
  // With one file only the bare ID is printed, so the output can be used as it is. With several
  // files, the file name is added to tell the lines apart.
  const bool several = args->operands.size() > 1;
  int result = 0;
  for (const std::string& file : args->operands) {
    auto key = loadPublicKey(argPath(file));
    // A key that fails to load is reported and skipped, and the remaining files are still printed.
    // The exit status becomes 1 if any file failed.
    if (!key) {
      platform::writeStderr("korvel-publish: " + key.error().text() + "\n");
      result = 1;
      continue;
    }
    platform::writeStdout(update::keyId(*key) + (several ? "  " + file : std::string()) + "\n");
  }
  return result;
}

}  // namespace korvel::publish
