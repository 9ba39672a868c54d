// korvel-publish promote [-sign KEY.pem ...] RELEASE UPDATES_DIR: an earlier release current again.
#include <array>
#include <string>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/flags.h"
#include "publish/publish.h"
#include "publish/release_tree.h"
#include "publish/verbs.h"

namespace korvel::publish {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish promote [-sign KEY.pem [-expires DURATION] [-trust PUB.pem]...\n"
    "                              [-sequence N]] RELEASE UPDATES_DIR\n"
    "\n"
    "Makes an earlier release of the tree current again, from the snapshot of its manifest that\n"
    "the tree keeps (manifests/<sha256>.json); its release folder is not needed. RELEASE is a\n"
    "version label from korvel-publish history (the latest release of that label), or the first\n"
    "digits (4 or more) of its manifest's digest. Refused when prune has removed the release.\n"
    "\n"
    "  -sign KEY.pem    sign it anew, with the sequence after the statement's there: setups\n"
    "                   that installed a later release accept it only so\n"
    "  -expires TIME    how long the statement stays valid: 30d (the default), 12h, 90m\n"
    "  -trust PUB.pem   a public key that the statement there may be signed with; repeatable\n"
    "  -sequence N      sign sequence N instead of the next one\n";

// Only the first four entries of kSigningFlags. The publish verb also accepts kSigningFlags[4],
// which promote does not.
constexpr std::array kFlags = {
    kSigningFlags[0], kSigningFlags[1], kSigningFlags[2], kSigningFlags[3],
};

}  // namespace

int promoteVerb(std::span<const std::string> argv) {
  int status = 0;
  auto args = parseFlags(argv, kFlags, kUsage, status);
  if (!args) return status;
  if (args->operands.size() != 2) return usageError("expected RELEASE UPDATES_DIR", kUsage);
  PublishOptions o;
  // Only the tree and the signing settings are filled in. The version and release folder stay
  // unset, because the release is rebuilt from its manifest snapshot.
  o.updatesDir = argPath(args->operands[1]);
  // takeSigningFlags returns an exit status only for a usage error. nullopt means the options are
  // complete and the promote goes ahead.
  if (auto st = takeSigningFlags(*args, o, kUsage)) return *st;

  // Operand 0 is the RELEASE text, either a version label or a digest prefix, and promoteRelease
  // resolves which release it names.
  auto sum = promoteRelease(o, args->operands[0]);
  if (!sum) {
    platform::writeStderr("korvel-publish: " + sum.error().text() + "\n");
    return 1;
  }
  const Record& r = sum->record;
  // The summary comes from the record promoteRelease wrote. The sequence part appears only when
  // the statement was signed anew.
  platform::writeStdout("Promoted " + quote(r.version) + " (" + r.manifest.substr(0, 12) +
                        "): " + std::to_string(r.files) + " files, " + mib(r.bytes) +
                        (r.sequence ? ", signed with sequence " + std::to_string(*r.sequence)
                                    : std::string()) +
                        "\nManifest: " + pathBytes(sum->manifest) + "\n");
  return 0;
}

}  // namespace korvel::publish
