// korvel-publish check [-trust PUB.pem]... [-expiry-warning DURATION] [-quick] TREE_OR_URL:
// whether a tree, or what a server or CDN serves from it, is whole.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/quote.h"
#include "http/client.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "publish/flags.h"
#include "publish/history.h"
#include "publish/manifest_json.h"
#include "publish/publish.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "publish/tree.h"
#include "publish/verbs.h"
#include "update/manifest.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;
namespace {

// Printed by parseFlags and usageError; its 7d default is the 7 * 86400 that checkVerb starts
// from.
constexpr std::string_view kUsage =
    "Usage: korvel-publish check [-trust PUB.pem]... [-expiry-warning DURATION] [-quick]\n"
    "                            TREE_OR_URL\n"
    "\n"
    "Checks a release tree, UPDATES_DIR on this machine or the base address that players use\n"
    "(http://HOST:7979/updates, or a CDN's https://.../updates): every blob that a release still\n"
    "in the tree lists is there and matches its digest, every snapshot matches its name,\n"
    "manifest.json is the current snapshot and the release recorded last, and a statement names\n"
    "it. Prints one line per fault and exits with 1 if there is any, 0 if there is none.\n"
    "\n"
    "  -trust PUB.pem           the statement must verify with one of these public keys (the\n"
    "                           setup's release keys); repeatable\n"
    "  -expiry-warning DURATION a statement that expires sooner is a fault: 7d (the default),\n"
    "                           36h, 90m; sign again with promote -sign of the current release\n"
    "  -quick                   blobs: presence and size only, not their digests\n";

// trust is a List, read back with args->list; quick is a Switch, read with args->on.
constexpr std::array kFlags = {
    FlagSpec{"trust", FlagKind::List},
    FlagSpec{"expiry-warning"},
    FlagSpec{"quick", FlagKind::Switch},
};

// One 1 MiB buffer per read, so a blob of any size is hashed and counted without being held whole.
constexpr std::size_t kChunk = 1 << 20;

// How long after a publish a server may still serve the previous manifest.json or history
// without that counting as a fault.
constexpr std::int64_t kCacheSettle = 3600;

// What a blob turned out to be.
struct BlobSeen {
  // The bytes actually read, or file_size for a local -quick check; compared with the size a
  // manifest lists.
  std::uint64_t size = 0;
  std::string sha256;  // empty when not hashed (-quick)
};

// The tree, read the same way on this machine and over HTTP; every name is relative to the
// platform folder ("manifest.json", "blobs/<sha256>").
class Source {
 public:
  // checkVerb owns its source through std::unique_ptr<Source>, so deletion goes through this.
  virtual ~Source() = default;
  // For messages: the path or the URL.
  virtual std::string where(std::string_view name) const = 0;
  // A whole file of at most `limit` bytes; nullopt when there is none (404).
  virtual Result<std::optional<std::string>> fetch(std::string_view name, std::size_t limit) = 0;
  // A blob's size and (when hash) digest; nullopt when there is none.
  virtual Result<std::optional<BlobSeen>> blob(std::string_view name, bool hash) = 0;
  // The snapshot file names there are, when the source can list them (a local tree can).
  virtual std::optional<std::vector<std::string>> snapshots() = 0;
  // Whether caches may stand between the tree and what is read (over HTTP).
  virtual bool cached() const { return false; }
};

// Reads a tree folder on this machine; fetch ignores the limit, and snapshots lists the manifests
// folder, so snapshots that no history names are checked too.
class LocalSource : public Source {
 public:
  explicit LocalSource(fs::path platformDir) : dir_(std::move(platformDir)) {}

  std::string where(std::string_view name) const override { return pathBytes(path(name)); }

  Result<std::optional<std::string>> fetch(std::string_view name, std::size_t) override {
    return platform::readFileIfExists(where(name));
  }

  Result<std::optional<BlobSeen>> blob(std::string_view name, bool hash) override {
    std::error_code ec;
    const fs::path p = path(name);
    // symlink_status means a symbolic link, even a dangling one, counts as present rather than
    // missing.
    if (!fs::exists(fs::symlink_status(p, ec))) return std::optional<BlobSeen>();
    BlobSeen seen;
    if (!hash) {
      seen.size = fs::file_size(p, ec);
      if (ec) return fail("inspect " + quote(pathBytes(p)) + ": " + ec.message());
      return std::optional<BlobSeen>(seen);
    }
    auto in = platform::openRead(pathBytes(p));
    if (!in) return fail(in.error());
    platform::Sha256 h;
    std::vector<char> buf(kChunk);
    for (;;) {
      auto n = in->read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      h.update(std::string_view(buf.data(), *n));
      // Size is summed from the same reads that are hashed, so size and digest describe one and
      // the same content.
      seen.size += *n;
    }
    seen.sha256 = h.hexDigest();
    return std::optional<BlobSeen>(seen);
  }

  std::optional<std::vector<std::string>> snapshots() override {
    std::vector<std::string> names;
    std::error_code ec;
    // A tree with no manifests folder yet gives an empty list, not nullopt; so does a failed
    // listing. Names starting with "." are skipped, which covers the ".manifest-" temporaries that
    // writeSnapshot leaves while writing.
    if (!fs::is_directory(dir_ / kSnapshotDir, ec)) return names;
    auto files = platform::listFiles(pathBytes(dir_ / kSnapshotDir));
    if (files) {
      for (std::string& n : *files) {
        if (!n.starts_with(".")) names.push_back(std::move(n));
      }
    }
    return names;
  }

 private:
  // name has "/" between its parts; the system's own separator is used for them.
  fs::path path(std::string_view name) const { return dir_ / argPath(name).make_preferred(); }

  fs::path dir_;
};

// Reads the tree as a server serves it: it cannot list snapshots, and cached() is true, so a stale
// manifest.json younger than kCacheSettle is only a note.
class HttpSource : public Source {
 public:
  // small_ serves fetch and large_ serves blob, each built with its own duration, 30 and 600
  // seconds.
  explicit HttpSource(std::string base)
      : base_(std::move(base)), small_(std::chrono::seconds(30)),
        large_(std::chrono::seconds(600)) {}

  std::string where(std::string_view name) const override {
    return base_ + "/" + std::string(kPlatformTag) + "/" + std::string(name);
  }

  Result<std::optional<std::string>> fetch(std::string_view name, std::size_t limit) override {
    std::string body;
    auto got = get(small_, name, [&](std::string_view chunk) -> Status {
      body += chunk;
      // The limit is tested after each chunk is appended, so the body can pass it by up to one
      // chunk before the sink's error stops get.
      if (body.size() > limit)
        return fail(quote(where(name)) + ": longer than " + std::to_string(limit) + " bytes");
      return {};
    });
    if (!got) return fail(got.error());
    if (!*got) return std::optional<std::string>();
    return std::optional<std::string>(std::move(body));
  }

  Result<std::optional<BlobSeen>> blob(std::string_view name, bool hash) override {
    BlobSeen seen;
    platform::Sha256 h;
    auto got = get(large_, name, [&](std::string_view chunk) -> Status {
      if (hash) h.update(chunk);
      // Every chunk is counted even with hash off, so -quick over HTTP still downloads each blob
      // whole.
      seen.size += chunk.size();
      return {};
    });
    if (!got) return fail(got.error());
    if (!*got) return std::optional<BlobSeen>();
    if (hash) seen.sha256 = h.hexDigest();
    return std::optional<BlobSeen>(seen);
  }

  std::optional<std::vector<std::string>> snapshots() override { return std::nullopt; }
  bool cached() const override { return true; }

 private:
  // GETs name and hands its body to sink; false for a 404, an error for any other status but 200.
  template <class Sink>
  Result<bool> get(http::HttpClient& client, std::string_view name, Sink&& sink) {
    const std::string url = where(name);
    auto resp = client.get(url);
    if (!resp) return fail(resp.error());
    // Both 404 and 410 mean the file is absent, which callers report as missing; every other
    // status but 200 is an error.
    if ((*resp)->status() == 404 || (*resp)->status() == 410) return false;
    if ((*resp)->status() != 200)
      return fail(quote(url) + ": the server answered " + (*resp)->statusText());
    std::vector<char> buf(kChunk);
    for (;;) {
      auto n = (*resp)->read(buf);
      if (!n) return fail(Error::prefixed(quote(url), n.error()));
      if (*n == 0) break;
      // A sink error ends the read at once and is returned as get's error.
      if (auto st = sink(std::string_view(buf.data(), *n)); !st) return fail(st.error());
    }
    return true;
  }

  std::string base_;
  http::HttpClient small_, large_;
};

// Truncates to two units: 90061 gives "1d 1h", 5400 gives "1h 30m", 59 gives "0m".
std::string describe(std::int64_t seconds) {
  if (seconds >= 86400) return std::to_string(seconds / 86400) + "d " + std::to_string(seconds % 86400 / 3600) + "h";
  if (seconds >= 3600) return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
  return std::to_string(seconds / 60) + "m";
}

// Counts faults instead of stopping at the first: run gathers release digests, checks each
// snapshot, then each distinct blob once, then the statement.
class Checker {
 public:
  Checker(Source& src, bool quick) : src_(src), quick_(quick) {}

  // Each fault is one line on standard output; only the total decides the exit status.
  void fault(const std::string& text) {
    ++faults_;
    platform::writeStdout(text + "\n");
  }
  std::size_t faults() const { return faults_; }

  // The whole check; keys empty: no -trust.
  void run(const std::vector<update::ReleaseKey>& keys, std::int64_t warning) {
    // A manifest.json that cannot be read or is missing ends the check, since every later step
    // needs its digest; one that does not decode is a fault, but its digest still drives the rest.
    auto manifest = src_.fetch("manifest.json", kManifestLimit);
    if (!manifest) return fault(manifest.error().text());
    if (!*manifest) return fault(src_.where("manifest.json") + ": missing");
    auto current = update::decodeManifest(**manifest);
    if (!current) fault(src_.where("manifest.json") + ": " + current.error().text());
    const std::string currentDigest = sha256Hex(**manifest);

    // The releases the tree records, and every snapshot it holds.
    std::vector<std::string> digests;
    // Keeps each digest once, in first-seen order: the current one, then the history newest first,
    // then the listed snapshots.
    auto note = [&](const std::string& d) {
      if (std::ranges::find(digests, d) == digests.end()) digests.push_back(d);
    };
    note(currentDigest);
    auto historyText = src_.fetch(kHistoryName, 64 << 20);
    std::vector<Record> history;
    // An unreadable or malformed history is a fault; a missing one is not, and it leaves history
    // empty, which skips the comparison below.
    if (!historyText) {
      fault(historyText.error().text());
    } else if (*historyText) {
      auto parsed = parseHistory(**historyText);
      if (!parsed) {
        fault(src_.where(kHistoryName) + ": " + parsed.error().text());
      } else {
        history = std::move(*parsed);
      }
    }
    for (auto it = history.rbegin(); it != history.rend(); ++it) note(it->manifest);
    if (!history.empty() && history.back().manifest != currentDigest) {
      const std::string what =
          src_.where("manifest.json") + ": not the release recorded last in the history (" +
          quote(history.back().version) + ", " + history.back().manifest.substr(0, 12) + ")";
      // A server or CDN may go on serving the previous manifest.json or history for as long as
      // it keeps them; only once that has lasted longer than any sane cache time is it a fault.
      if (src_.cached() && nowSeconds() - history.back().time < kCacheSettle) {
        // A note on standard error, not counted as a fault: e.g. over HTTP 20 minutes after the
        // last publish, since 1200 < 3600 seconds.
        platform::writeStderr("korvel-publish: note: " + what + ", published " +
                              update::utcText(history.back().time) +
                              ": caches may still hold the previous files\n");
      } else {
        fault(what + ": a publish or promote was cut short, or an old copy of the tree is served");
      }
    }
    if (auto listed = src_.snapshots()) {
      for (const std::string& n : *listed) {
        // 69 is 64 hex digits plus ".json"; only length and suffix are checked here, and a name
        // whose first 64 bytes are not its content's digest fails at the comparison below.
        if (n.size() == 69 && n.ends_with(".json")) {
          note(n.substr(0, 64));
        } else {
          fault(src_.where(std::string(kSnapshotDir) + "/" + n) + ": not a snapshot's name");
        }
      }
    }

    // Each snapshot still in the tree, and what it lists.
    std::map<std::string, std::pair<std::uint64_t, std::string>> blobs;  // digest: size, user
    // Counts only snapshots that are present, match their names and decode.
    std::size_t releases = 0;
    for (const std::string& d : digests) {
      const std::string name = std::string(kSnapshotDir) + "/" + snapshotName(d);
      auto text = src_.fetch(name, kManifestLimit);
      if (!text) {
        fault(text.error().text());
        continue;
      }
      if (!*text) {
        // Only the current release's snapshot must exist; older ones may have been pruned.
        if (d == currentDigest) fault(src_.where(name) + ": missing, though manifest.json is that release");
        continue;  // pruned
      }
      if (sha256Hex(**text) != d) {
        fault(src_.where(name) + ": does not match its name (its content's SHA-256 is " +
              sha256Hex(**text) + ")");
        continue;
      }
      auto m = update::decodeManifest(**text);
      if (!m) {
        fault(src_.where(name) + ": " + m.error().text());
        continue;
      }
      ++releases;
      for (const update::File& f : m->Files) {
        // try_emplace keeps the first listing of a digest; since digests starts with the current
        // release, messages name it whenever it lists that blob.
        blobs.try_emplace(f.SHA256.str(), std::uint64_t(f.Size),
                          quote(m->Version) + " " + quote(f.Path));
      }
    }

    // The map is ordered by digest, so blobs are checked in that order, each distinct content once
    // however many releases share it.
    for (const auto& [digest, want] : blobs) {
      const std::string name = std::string(kBlobDir) + "/" + digest;
      auto seen = src_.blob(name, !quick_);
      if (!seen) {
        fault(seen.error().text());
      } else if (!*seen) {
        fault(src_.where(name) + ": missing (" + want.second + ")");
      } else if ((*seen)->size != want.first) {
        fault(src_.where(name) + ": " + std::to_string((*seen)->size) + " bytes where " +
              std::to_string(want.first) + " are listed (" + want.second + ")");
      } else if (!quick_ && (*seen)->sha256 != digest) {
        fault(src_.where(name) + ": content does not match its digest (" + want.second + ")");
      }
    }
    blobsChecked_ = blobs.size();
    releases_ = releases;
    // The statement is checked against the exact bytes served as manifest.json.
    checkStatement(keys, warning, **manifest, currentDigest);
  }

  // Public so that checkVerb can read them for its summary line after run.
  std::size_t blobsChecked_ = 0, releases_ = 0;

 private:
  void checkStatement(const std::vector<update::ReleaseKey>& keys, std::int64_t warning,
                      const std::string& manifest, const std::string& digest) {
    auto text = src_.fetch("manifest.sig", 64 << 10);
    if (!text) return fault(text.error().text());
    const std::string where = src_.where("manifest.sig");
    if (!*text) {
      // A missing statement is a fault only when -trust asks for one; unsigned trees pass.
      if (!keys.empty()) fault(where + ": missing, though -trust asks for a signed release");
      return;
    }
    auto st = update::decodeStatement(**text);
    if (!st) return fault(where + ": " + st.error().text());
    // The statement must name both the digest and the byte size of the manifest served.
    if (st->manifestSha256 != digest || st->manifestSize != manifest.size()) {
      fault(where + ": names manifest " + st->manifestSha256.substr(0, 12) +
            ", not manifest.json (" + digest.substr(0, 12) + ")");
    }
    // Without keys only that naming is checked; signature and expiry are left alone.
    if (keys.empty()) return;
    const std::int64_t now = nowSeconds();
    // A failed verification returns, so the expiry test below runs only on a statement that
    // verified.
    if (auto ok = update::checkStatement(*st, keys, now, 0); !ok) {
      return fault(where + " (sequence " + std::to_string(st->sequence) + "): " + ok.error().text());
    }
    // E.g. a statement expiring in 3 days with the default warning: 259200 < 604800, a fault
    // reading "in 3d 0h".
    if (st->expires - now < warning) {
      fault(where + " (sequence " + std::to_string(st->sequence) + "): expires on " +
            update::utcText(st->expires) + ", in " + describe(st->expires - now) +
            "; sign the current release again (korvel-publish promote -sign)");
    }
  }

  Source& src_;
  bool quick_;
  std::size_t faults_ = 0;
};

}  // namespace

// Parses flags, loads each -trust key (the first that fails ends the run with 1), picks an HTTP or
// a local source, runs the checker and returns 1 on any fault, else 0.
int checkVerb(std::span<const std::string> argv) {
  int status = 0;
  auto args = parseFlags(argv, kFlags, kUsage, status);
  // parseFlags has set status when it returns nothing.
  if (!args) return status;
  if (args->operands.size() != 1) return usageError("expected one tree: TREE_OR_URL", kUsage);
  std::int64_t warning = 7 * 86400;
  if (auto w = args->value("expiry-warning")) {
    // "0" is mapped to zero before parseDuration sees it; the error message below lists 0 among
    // the accepted values.
    auto d = *w == "0" ? std::optional<std::int64_t>(0) : parseDuration(*w);
    if (!d) return usageError("bad -expiry-warning value, want 7d, 36h, 90m or 0", kUsage);
    warning = *d;
  }
  std::vector<update::ReleaseKey> keys;
  for (const std::string& t : args->list("trust")) {
    auto k = loadPublicKey(argPath(t));
    if (!k) {
      platform::writeStderr("korvel-publish: " + k.error().text() + "\n");
      return 1;
    }
    keys.push_back(*k);
  }
  std::string target = args->operands[0];
  std::unique_ptr<Source> src;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    while (target.ends_with('/')) target.pop_back();
    src = std::make_unique<HttpSource>(target);
  } else {
    // A local operand is UPDATES_DIR; the platform folder below it is the one checked.
    src = std::make_unique<LocalSource>(argPath(target) / kPlatformTag);
  }
  Checker c(*src, args->on("quick"));
  c.run(keys, warning);
  if (c.faults() > 0) {
    platform::writeStderr("korvel-publish: " + std::to_string(c.faults()) + " fault" +
                          (c.faults() == 1 ? "" : "s") + " in " + target + "\n");
    return 1;
  }
  // releases counts snapshots that checked out; blobs counts distinct digests, hashed unless
  // -quick.
  platform::writeStdout("OK: " + std::to_string(c.releases_) + " releases, " +
                        std::to_string(c.blobsChecked_) + " blobs" +
                        (args->on("quick") ? " (sizes only)" : "") + "\n");
  return 0;
}

}  // namespace korvel::publish
