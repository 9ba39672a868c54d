// korvel-publish history UPDATES_DIR: one line per publish or promote, oldest first.
#include <array>
#include <string>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/flags.h"
#include "publish/history.h"
#include "publish/publish.h"
#include "publish/release_tree.h"
#include "publish/verbs.h"
#include "update/statement.h"

namespace korvel::publish {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish history UPDATES_DIR\n"
    "\n"
    "Lists every publish and promote of the tree, oldest first, one line each: when (UTC), what\n"
    "happened, the manifest's digest (its first 12 digits: promote takes them), the statement's\n"
    "sequence (\"-\" unsigned), files, size, new blobs and the version label. The current\n"
    "release, the one manifest.json names, is marked with \"*\".\n";

// Builds one listing line. Non-current lines start with two spaces so the columns line up under "*
// ". The digest is cut to its first 12 characters, the form promote accepts, and a record without
// a sequence shows "unsigned".
std::string line(const Record& r, bool current) {
  return std::string(current ? "* " : "  ") + update::utcText(r.time) + "  " +
         std::string(eventName(r.event)) + "  " + r.manifest.substr(0, 12) + "  " +
         (r.sequence ? "seq " + std::to_string(*r.sequence) : "unsigned") + "  " +
         std::to_string(r.files) + " files, " + mib(r.bytes) + ", " + std::to_string(r.newBlobs) +
         " new blobs  " + quote(r.version) + "\n";
}

}  // namespace

int historyVerb(std::span<const std::string> argv) {
  int status = 0;
  // An empty flag table, so the verb takes only operands. When parseFlags returns nothing, status
  // already holds the exit code to return.
  auto args = parseFlags(argv, std::span<const FlagSpec>(), kUsage, status);
  if (!args) return status;
  if (args->operands.size() != 1) return usageError("expected one folder: UPDATES_DIR", kUsage);
  // The history and manifest.json sit in the platform folder under UPDATES_DIR, not in UPDATES_DIR
  // itself.
  const auto platformDir = argPath(args->operands[0]) / kPlatformTag;
  auto history = readHistory(platformDir);
  if (!history) {
    platform::writeStderr("korvel-publish: " + history.error().text() + "\n");
    return 1;
  }
  // Two layers: an error when manifest.json cannot be read, and an empty optional when there is no
  // manifest.json at all.
  auto current = currentRelease(platformDir);
  if (!current) {
    platform::writeStderr("korvel-publish: " + current.error().text() + "\n");
    return 1;
  }
  std::vector<Record> records = std::move(*history);
  // A tree from before histories: what manifest.json holds is all that is known.
  if (records.empty() && *current) records.push_back(**current);
  // Only reached with an empty history and no manifest.json, which leaves nothing to list, so the
  // exit status is 1.
  if (records.empty()) {
    platform::writeStderr("korvel-publish: no release has been published in " +
                          quote(args->operands[0]) + "\n");
    return 1;
  }
  // records.size() stands for "not found". The loop keeps the last match, so a manifest published
  // and later promoted again marks only its latest record. For example, with records A, B, A and A
  // current, currentAt ends at 2.
  std::size_t currentAt = records.size();
  for (std::size_t i = 0; *current && i < records.size(); ++i) {
    if (records[i].manifest == (*current)->manifest) currentAt = i;
  }
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) out += line(records[i], i == currentAt);
  // A current digest that no record has is noted after the listing rather than treated as an
  // error, and the exit status stays 0.
  if (*current && currentAt == records.size()) {
    out += "manifest.json (" + (*current)->manifest.substr(0, 12) + ", " +
           quote((*current)->version) +
           ") is no release of this history: a publish was cut short, or it was put there by "
           "hand\n";
  }
  platform::writeStdout(out);
  return 0;
}

}  // namespace korvel::publish
