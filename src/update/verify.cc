// The first pass of a sync. Paths are checked on the caller's thread, in manifest order; files are
// then hashed by a few threads, each reading whole files, one file per job. The verdict of every
// entry goes into a slot of its own, so the to-do list comes out in manifest order whatever order
// the files were hashed in.
#include "update/verify.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/disk.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "update/internal.h"
#include "update/pool.h"

namespace korvel::update {
namespace {

// Large sequential reads; one buffer per hashing thread.
constexpr std::size_t kHashBuffer = 512 * 1024;
constexpr unsigned kMaxHashWorkers = 4;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Which entries share a local file. Each path is hashed by the job of its first entry (a
// "primary"); that job also judges the later entries of the same path, linked from it in
// manifest order.
struct Sharing {
  std::vector<bool> duplicate;    // an earlier entry has the same path
  std::vector<std::size_t> next;  // the next entry with the same path, or kNone
};

// Groups the entries by their checked relative path: sorted by a hash of it, equal hashes
// compared in full, so a collision costs time, never a wrong verdict.
Sharing findSharing(const Manifest& m, std::vector<std::pair<std::uint64_t, std::size_t>> keys) {
  const std::size_t n = m.Files.size();
  Sharing s{std::vector<bool>(n, false), std::vector<std::size_t>(n, kNone)};
  std::sort(keys.begin(), keys.end());
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t b = a + 1;
    while (b < keys.size() && keys[b].first == keys[a].first) ++b;
    if (b - a > 1) {
      // The primaries of this run with their paths and the last entry of each chain; there is
      // one unless hashes collide.
      struct Chain {
        std::string rel;
        std::size_t tail;
      };
      std::vector<Chain> chains;
      for (std::size_t k = a; k < b; ++k) {  // ascending entry index within the run
        const std::size_t i = keys[k].second;
        std::string rel = checkedRel(m.Files[i]);
        auto same = std::find_if(chains.begin(), chains.end(),
                                 [&](const Chain& c) { return c.rel == rel; });
        if (same == chains.end()) {
          chains.push_back({std::move(rel), i});
        } else {
          s.duplicate[i] = true;
          s.next[same->tail] = i;
          same->tail = i;
        }
      }
    }
    a = b;
  }
  return s;
}

}  // namespace

std::string checkedRel(const File& f) {
  std::optional<std::string> rel = winpath::safeRel(f.Path);
  // "." would name the root itself: a download there would put a file in the directory's place.
  if (!rel || *rel == ".") return {};
  return std::move(*rel);
}

unsigned hashWorkers(const std::string& root) {
  if (platform::seeksSlowly(root)) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashWorkers);
}

Result<std::string> hashFile(const std::string& path, std::span<char> buf,
                             std::atomic<std::uint64_t>* hashed) {
  Result<platform::File> f = platform::openRead(path);
  if (!f) return fail(f.error());
  platform::Sha256 digest;
  for (;;) {
    Result<std::size_t> n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return digest.hexDigest();
    digest.update(std::string_view(buf.data(), *n));
    if (hashed) hashed->fetch_add(*n, std::memory_order_relaxed);
  }
}

Result<std::string> hashFile(const std::string& path) {
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  return hashFile(path, std::span<char>(buf.get(), kHashBuffer));
}

Result<std::vector<std::size_t>> firstPass(const Manifest& m, const std::string& root,
                                           const FirstPassOptions& opts) {
  const std::size_t n = m.Files.size();
  // The one place where each entry's path is checked; nothing is hashed before all have passed.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string rel = checkedRel(m.Files[i]);
    if (rel.empty()) return fail("manifest: unsafe path " + quote(m.Files[i].Path));
    keys.emplace_back(std::hash<std::string_view>{}(rel), i);
  }
  const Sharing sharing = findSharing(m, std::move(keys));

  // One flag per entry, each written by the one job that judges it.
  std::unique_ptr<bool[]> differs(new bool[n]());
  const unsigned workers = std::max(1u, opts.workers);
  // One read buffer per thread, made on its first job.
  std::vector<std::unique_ptr<char[]>> buffers(workers);

  auto judge = [&](std::size_t i, unsigned w) {
    if (sharing.duplicate[i]) return;
    if (!buffers[w]) buffers[w].reset(new char[kHashBuffer]);
    const File& f = m.Files[i];
    Result<std::string> local =
        hashFile(winpath::join(root, checkedRel(f)), std::span<char>(buffers[w].get(), kHashBuffer),
                 opts.hashed);
    const std::string_view got = local ? std::string_view(*local) : std::string_view();
    for (std::size_t j = i; j != kNone; j = sharing.next[j])
      differs[j] = !text::equalFold(got, m.Files[j].SHA256);
  };
  runParallel(n, workers, judge, opts.tick);

  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < n; ++i)
    if (differs[i]) todo.push_back(i);
  return todo;
}

}  // namespace korvel::update
