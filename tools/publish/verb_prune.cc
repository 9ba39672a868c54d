// korvel-publish prune [-keep N] [-grace DURATION] [-dry-run] UPDATES_DIR: removes the blobs and
// snapshots that no kept release lists.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/quote.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "publish/flags.h"
#include "publish/history.h"
#include "publish/publish.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/tree.h"
#include "publish/verbs.h"
#include "update/manifest.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish prune [-keep N] [-grace DURATION] [-dry-run] UPDATES_DIR\n"
    "\n"
    "Removes the blobs and manifest snapshots that no kept release lists. Kept are the current\n"
    "release, the last N releases of the history, and every release that was current at any\n"
    "moment within the grace. Unless the grace is 0, no file newer than the grace is removed.\n"
    "Prints each file that goes and the bytes freed.\n"
    "\n"
    "  -keep N          the last N releases are kept (3 by default)\n"
    "  -grace DURATION  as long as a player may hold a manifest fetched before: 7d (the\n"
    "                   default), 36h, 90m; 0 for none\n"
    "  -dry-run         print what would go, remove nothing\n";

// keep and grace take a value, while dry-run is a switch without one.
constexpr std::array kFlags = {
    FlagSpec{"keep"},
    FlagSpec{"grace"},
    FlagSpec{"dry-run", FlagKind::Switch},
};

// Leftovers of a publish that was cut short (tree.h, platform::writeFileAtomically).
bool isTemporary(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with(".manifest-") ||
         name.starts_with(".statement-") || name.starts_with(".history.txt.tmp-");
}

// A file chosen for removal. All of them are gathered before any is removed, so a dry run and a
// real run print the same list.
struct Doomed {
  fs::path path;
  std::string shown;  // relative to the platform folder
  std::uint64_t size = 0;
};

// Writes the error and returns exit status 1, so a caller can write return failed(...).
int failed(const std::string& text) {
  platform::writeStderr("korvel-publish: " + text + "\n");
  return 1;
}

}  // namespace

int pruneVerb(std::span<const std::string> argv) {
  int status = 0;
  auto args = parseFlags(argv, kFlags, kUsage, status);
  if (!args) return status;
  if (args->operands.size() != 1) return usageError("expected one folder: UPDATES_DIR", kUsage);
  // Flags that are left out keep KeepRule's own values.
  KeepRule rule;
  if (auto k = args->value("keep")) {
    std::size_t n = 0;
    // Only plain digits pass. Empty text, a sign, trailing characters as in "3x", or a number too
    // large for size_t are all refused. A value of 0 is accepted.
    auto [p, ec] = std::from_chars(k->data(), k->data() + k->size(), n);
    if (k->empty() || ec != std::errc() || p != k->data() + k->size())
      return usageError("bad -keep value, want a whole number", kUsage);
    rule.keep = n;
  }
  if (auto g = args->value("grace")) {
    // "0" is handled here before parseDuration is called. A grace of 0 turns off the age test
    // further down.
    auto d = *g == "0" ? std::optional<std::int64_t>(0) : parseDuration(*g);
    if (!d) return usageError("bad -grace value, want 7d, 36h, 90m or 0", kUsage);
    rule.grace = *d;
  }
  const bool dryRun = args->on("dry-run");
  const fs::path updates = argPath(args->operands[0]);
  const fs::path platformDir = updates / kPlatformTag;
  std::error_code ec;
  // A missing platform folder means nothing was ever published. The std::error_code only keeps
  // is_directory from throwing.
  if (!fs::is_directory(platformDir, ec))
    return failed("no release has been published in " + quote(pathBytes(updates)));

  // The lock is taken before anything is read, so the history, manifest.json and the folder
  // listings are all judged under it.
  auto lock = lockTree(platformDir);
  if (!lock) return failed(lock.error().text());
  // Read once, so choosing the kept releases and the file-age cutoff both use the same moment.
  const std::int64_t now = nowSeconds();
  auto history = readHistory(platformDir);
  if (!history) return failed(history.error().text());
  auto current = currentRelease(platformDir);
  if (!current) return failed(current.error().text());
  // Without manifest.json there is no current release to keep, so the prune is refused instead of
  // removing everything.
  if (!*current) {
    return failed("cannot prune " + quote(pathBytes(platformDir)) +
                  ": it has no manifest.json, so no current release to judge by");
  }
  std::vector<Record> records = std::move(*history);
  // A tree from before histories: its current release is all that is known, and whatever was
  // current before it counts as unknown.
  if (records.empty() && *current) records.push_back(**current);
  std::optional<std::string> currentDigest;
  if (*current) currentDigest = (*current)->manifest;
  // Yields the digests to keep, plus earlierUnknown when a release before the history could still
  // be within reach.
  KeptReleases kept = keptReleases(records, currentDigest, rule, now);
  // A statement names its manifest's snapshot; a publish cut short between the statement and
  // manifest.json leaves them naming different releases: both are served.
  if (auto sig = platform::readFileIfExists(pathBytes(platformDir / "manifest.sig")); sig && *sig) {
    // A missing or undecodable manifest.sig adds nothing. The find keeps the same digest from
    // being listed twice.
    if (auto st = update::decodeStatement(**sig);
        st && std::ranges::find(kept.manifests, st->manifestSha256) == kept.manifests.end())
      kept.manifests.push_back(st->manifestSha256);
  }

  // In this case nothing at all is removed and the exit status is still 0. The message tells the
  // user what must happen before files can go.
  if (kept.earlierUnknown) {
    const Record& first = records.front();
    std::string until;
    // Only added while the grace is still running. For example, with the first record at time T, a
    // 7d grace and now at T+2d, the text names T+7d.
    if (rule.grace > 0 && first.time + rule.grace > now)
      until = "the grace has passed (on " + update::utcText(first.time + rule.grace) + ")";
    // Releases are counted by distinct digest, because a promote repeats a manifest. For example,
    // with keep 3 and records A, B, A there are 2 distinct releases, so the text asks for 1 more.
    std::set<std::string> distinct;
    for (const Record& r : records) distinct.insert(r.manifest);
    const std::size_t recorded = distinct.size();
    if (recorded < rule.keep) {
      until += std::string(until.empty() ? "" : " and ") + std::to_string(rule.keep - recorded) +
               " more release" + (rule.keep - recorded == 1 ? "" : "s") + " have been published";
    }
    platform::writeStdout("Nothing removed: the history begins at " +
                          update::utcText(first.time) +
                          " and the release current before then is still kept, but no record "
                          "says what it lists. Files can go once " + until + ".\n");
    return 0;
  }

  // What the kept releases list.
  std::set<std::string> listed;
  // Labels of the kept releases, for the summary line at the end.
  std::vector<std::string> keptNames;
  for (const std::string& digest : kept.manifests) {
    const fs::path snapshot = platformDir / kSnapshotDir / snapshotName(digest);
    auto text = platform::readFileIfExists(pathBytes(snapshot));
    if (!text) return failed(text.error().text());
    // A kept current release without a snapshot falls back to manifest.json itself. The next check
    // holds either text to the same digest.
    if (!*text && currentDigest == digest) text = platform::readFileIfExists(pathBytes(platformDir / "manifest.json"));
    if (!text) return failed(text.error().text());
    // Content that does not hash to the kept digest stops the prune. Otherwise the set of listed
    // blobs would be wrong, and blobs still in use could be removed.
    if (!*text || sha256Hex(**text) != digest) {
      return failed("cannot prune: the snapshot " + quote(pathBytes(snapshot)) +
                    " of a kept release is " + (*text ? "damaged" : "missing") +
                    ", so what that release lists is unknown (korvel-publish check tells more)");
    }
    auto m = update::decodeManifest(**text);
    if (!m) return failed(Error::prefixed("cannot prune: " + quote(pathBytes(snapshot)), m.error()).text());
    // Blob files are named by their hex SHA-256, so these strings are compared directly with the
    // names in the blob folder.
    for (const update::File& f : m->Files) listed.insert(f.SHA256.str());
    keptNames.push_back(quote(m->Version) + " (" + digest.substr(0, 12) + ")");
  }

  // Files young enough that a player may be in the middle of a manifest that names them.
  const std::int64_t youngSince = now - rule.grace;
  std::vector<Doomed> doomed;
  std::size_t young = 0;
  // Scans one folder and asks unwanted about each name. A missing folder is skipped. The sort
  // makes the removal order and the printed order the same on every run.
  auto consider = [&](const fs::path& dir, std::string_view sub, auto&& unwanted) -> Status {
    if (!fs::is_directory(dir, ec)) return {};
    auto names = platform::listFiles(pathBytes(dir));
    if (!names) return fail(names.error());
    std::ranges::sort(*names);
    for (const std::string& name : *names) {
      if (!unwanted(name)) continue;
      const fs::path p = dir / argPath(name);
      auto t = fileTime(p);
      if (!t) return fail(t.error());
      // Young files are counted for the closing note but never added to doomed.
      if (rule.grace > 0 && *t > youngSince) {
        ++young;
        continue;
      }
      doomed.push_back({p, sub.empty() ? name : std::string(sub) + "/" + name,
                        fs::file_size(p, ec)});
    }
    return {};
  };
  // Snapshots go before the blobs they list: a prune cut short never leaves a snapshot whose
  // blobs are gone.
  Status st = consider(platformDir / kSnapshotDir, kSnapshotDir, [&](const std::string& n) {
    if (isTemporary(n)) return true;
    if (n.starts_with(".") || !n.ends_with(".json")) return false;
    std::string digest = n.substr(0, n.size() - 5);
    return std::ranges::find(kept.manifests, digest) == kept.manifests.end();
  });
  // Each scan runs only if the one before it succeeded, which keeps snapshots queued ahead of
  // blobs.
  if (st) st = consider(platformDir / kBlobDir, kBlobDir, [&](const std::string& n) {
    if (isTemporary(n)) return true;
    return !n.starts_with(".") && !listed.contains(n);
  });
  // In the platform folder itself only temporary leftovers qualify, so manifest.json, manifest.sig
  // and the history are never touched.
  if (st) st = consider(platformDir, "", [](const std::string& n) { return isTemporary(n); });
  if (!st) return failed(st.error().text());

  std::uint64_t freed = 0;
  std::string out;
  // Removal follows the collected order: snapshots, then blobs, then temporaries. If a removal
  // fails, the lines for files already removed are printed before the error.
  for (const Doomed& d : doomed) {
    if (!dryRun) {
      if (auto r = platform::removePath(pathBytes(d.path)); !r) {
        platform::writeStdout(out);
        return failed(r.error().text());
      }
    }
    // In a dry run this counts the bytes that would be freed.
    freed += d.size;
    out += std::string(dryRun ? "would remove " : "removed ") + d.shown + " (" +
           std::to_string(d.size) + " bytes)\n";
  }
  // Named with a trailing underscore because kept already names the KeptReleases value.
  std::string kept_;
  for (const std::string& n : keptNames) kept_ += (kept_.empty() ? "" : ", ") + n;
  out += std::string(dryRun ? "Would remove " : "Removed ") + std::to_string(doomed.size()) +
         " files, freeing " + mib(freed) + " (" + std::to_string(freed) + " bytes); kept " +
         std::to_string(keptNames.size()) + " releases: " + kept_ + "\n";
  // Explains why some files nobody lists are still present after the prune.
  if (young > 0) {
    out += std::to_string(young) + " more files that no kept release lists are newer than the " +
           "grace and stay for now\n";
  }
  platform::writeStdout(out);
  return 0;
}

}  // namespace korvel::publish
