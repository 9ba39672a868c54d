// korvel-publish resign -sign KEY.pem... [-expires DURATION] [-trust PUB.pem]... UPDATES_DIR: the
// current release's statement renewed, without its release folder.
#include <array>
#include <string>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/flags.h"
#include "publish/publish.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/verbs.h"

namespace korvel::publish {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish resign -sign KEY.pem [-sign KEY.pem]... [-expires DURATION]\n"
    "                             [-trust PUB.pem]... UPDATES_DIR\n"
    "\n"
    "Renews the statement of the release the tree serves: the same manifest, the next sequence\n"
    "and a new expiry, written to UPDATES_DIR/windows-amd64/manifest.sig. Its release folder is\n"
    "not needed, and nothing else in the tree changes. Run it from a timer, more often than\n"
    "-expires, so that the statement players get never expires; an expired statement is renewed\n"
    "all the same.\n"
    "\n"
    "  -sign KEY.pem    an ECDSA P-256 private key to sign with; give it again to sign with more\n"
    "                   keys (during a key rotation, the old key first)\n"
    "  -expires TIME    how long the new statement stays valid: 30d (the default), 12h, 90m\n"
    "  -trust PUB.pem   a public key that the statement there may be signed with; repeatable\n";

// The signing flags of a publish; -sequence among them is refused below.
constexpr auto kFlags = kSigningFlags;

}  // namespace

// Checks the invocation in order (flags, one UPDATES_DIR, at least one -sign, no -sequence), then
// renews through resignRelease and reports the old and new statement; a wrong invocation returns
// the status from parseFlags or usageError.
int resignVerb(std::span<const std::string> argv) {
  int status = 0;
  // When parsing yields no flags, the status it set is returned unchanged.
  auto args = parseFlags(argv, kFlags, kUsage, status);
  if (!args) return status;
  if (args->operands.size() != 1) return usageError("expected UPDATES_DIR", kUsage);
  if (args->list("sign").empty()) return usageError("missing -sign KEY.pem", kUsage);
  // Only a statement that verifies is renewed: a sequence of one's own choosing would skip that.
  if (args->given("sequence")) return usageError("resign takes no -sequence", kUsage);
  PublishOptions o;
  o.updatesDir = argPath(args->operands[0]);
  // Runs only after the checks above, so a refused -sequence never reaches the options; a value
  // here is an exit status for wrong signing flags.
  if (auto st = takeSigningFlags(*args, o, kUsage)) return *st;

  // Gives either an error or a summary holding the release's version and the statement before and
  // after renewal.
  auto sum = resignRelease(o);
  if (!sum) {
    // A failure to renew exits with 1, after the error text.
    platform::writeStderr("korvel-publish: " + sum.error().text() + "\n");
    return 1;
  }
  // The new sequence and expiry are printed beside the old ones, so the step from, say, sequence 7
  // to 8 can be checked.
  platform::writeStdout("Renewed the statement of " + quote(sum->version) + ": sequence " +
                        std::to_string(sum->after.sequence) + ", expires " +
                        update::utcText(sum->after.expires) + " (was sequence " +
                        std::to_string(sum->before.sequence) + ", expiring " +
                        update::utcText(sum->before.expires) + ")\n");
  return 0;
}

}  // namespace korvel::publish
