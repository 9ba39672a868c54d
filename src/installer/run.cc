#include "installer/run.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/quote.h"
#include "base/winpath.h"
#include "installer/dialogue.h"
#include "installer/launch.h"
#include "installer/live_progress.h"
#include "installer/login_profile.h"
#include "installer/prompt.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/terminal.h"
#include "update/updater.h"
#include "update/urls.h"

namespace korvel::installer {
namespace {

// How long a second run on the same directory waits for the first before it gives up.
constexpr std::chrono::milliseconds kLockWait{3000};

std::optional<std::string> nonEmptyEnv(std::string_view name) {
  std::optional<std::string> value = platform::getEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void printLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  platform::writeStdout(out);
}

// Fetches the manifest (through its signed statement when keys are given) and brings dir into
// line with it.
Status installRelease(const std::string& base, const std::string& dir,
                      std::span<const update::ReleaseKey> keys) {
  printLine("Downloading the game from " + neutral(base) + " ...");
  update::UpdaterParts parts{.keys = keys};
  Result<update::Manifest> manifest = update::Updater(parts).Fetch(base, dir);
  if (!manifest) return fail(Error::prefixed("fetch manifest", manifest.error()));
  if (manifest->OlderOffered != 0) {
    printLine("Keeping version " + neutral(manifest->Version) +
              ": the server still offers an older release (sequence " +
              std::to_string(manifest->OlderOffered) + " < " +
              std::to_string(manifest->InstalledSequence) + "), as a cache may after a publish");
  } else {
    printLine("Latest version: " + neutral(manifest->Version));
  }
  // On a terminal a live line shows how the sync goes; it is gone before the next line is printed.
  // The terminal is taken only now, so that what is typed before the sync still echoes.
  platform::LiveTerminal terminal;
  LiveProgress live(terminal);
  parts.observer = &live;
  update::SyncResult synced = update::Updater(parts).SyncDir(
      *manifest, base, dir, [&live](std::string_view line) { live.print(line); });
  if (!synced.ok()) return fail(Error::prefixed("download", *synced.error));
  return {};
}

}  // namespace

Result<std::string> installDir(std::string_view dirFlag) {
  if (!dirFlag.empty()) return std::string(dirFlag);
  for (std::string_view name : {"LOCALAPPDATA", "AppData"}) {
    if (std::optional<std::string> base = nonEmptyEnv(name)) return winpath::join(*base, "Korvel");
  }
  return fail(Error::prefixed("no install location", Error("%AppData% is not defined")));
}

Status run(std::string_view host, std::string_view dirFlag,
           std::span<const update::ReleaseKey> keys) {
  Result<std::string> dir = installDir(dirFlag);
  if (!dir) return fail(dir.error());
  if (Status made = platform::makeDirs(*dir); !made) return made;
  // One run per directory, held until the run ends: two runs would download over each other.
  Result<platform::DirLock> lock = platform::lockDir(*dir, kLockWait);
  if (!lock) return fail(lock.error());
  if (!lock->held()) return fail("another setup is running in " + *dir);
  // A run killed while it wrote the login profile left the password in a temporary file: gone
  // first thing, however this run goes on.
  removeLoginProfileLeftovers(*dir);
  if (Status installed = installRelease(update::UpdateBase(host), *dir, keys); !installed)
    return installed;
  printLine("Installed to " + neutral(*dir) + "\n");
  LineReader in = stdinReader();
  if (Status written = accountDialogue(in, host, *dir); !written) return written;
  return shortcutsAndLaunch(in, *dir);
}

}  // namespace korvel::installer
