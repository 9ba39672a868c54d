// korvel-setup: installs or updates the game client and prepares the first login.
#include <string>
#include <vector>

#include "base/quote.h"
#include "installer/flags.h"
#include "installer/prompt.h"
#include "installer/run.h"
#include "platform/args.h"
#include "platform/console.h"
#include "update/statement.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace korvel;
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  // On a bad command line there are no options, only a diagnostic and an exit code; these are
  // passed on unchanged and no banner is printed.
  installer::CommandLine cl = installer::parseCommandLine(args, KORVEL_GAME_HOST);
  if (!cl.options) {
    platform::writeStderr(cl.diagnostic);
    return cl.exitCode;
  }
  platform::writeStdout(std::string("Korvel setup ") + version::Version + "\n\n");
  Status done = installer::run(cl.options->host, cl.options->dir, update::BuiltInReleaseKeys());
  if (!done) {
    // The error text goes through neutral before it is printed, and the pause waits for Enter so
    // the message can still be read before the program exits with 1.
    platform::writeStdout("\nSetup failed: " + neutral(done.error().text()) + "\n");
    installer::pause("Press Enter to exit...");
    return 1;
  }
  return 0;
}
