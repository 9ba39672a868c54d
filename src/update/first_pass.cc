// The first pass of a sync. Paths are checked on the caller's thread, in manifest order; files are
// then hashed by a few threads, each reading whole files, one file per job. The verdict of every
// entry goes into a slot of its own, so the to-do list comes out in manifest order whatever order
// the files were hashed in.
#include "update/first_pass.h"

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
#include "update/pool.h"
#include "update/release_state.h"

namespace korvel::update {
namespace {

// Large sequential reads; one buffer per hashing thread.
constexpr std::size_t kHashBuffer = 512 * 1024;
constexpr unsigned kMaxHashWorkers = 4;
// Files listed at this size or more are hashed first, largest first, so that no thread is left
// with a large file alone at the end while the others are idle.
constexpr std::int64_t kLargeFile = 4 << 20;

// Which entries share a local file. Each path is hashed by the job of its first entry (a
// "primary"); that job also judges the later entries of the same path. Paths listed more than once
// are rare, so only those entries take more than a bit each.
struct Sharing {
  std::vector<bool> duplicate;  // an earlier entry has the same path
  // (primary, later entry) for every later entry, sorted.
  std::vector<std::pair<std::size_t, std::size_t>> later;
};

// Groups the entries by their checked relative path. keys holds, for each entry, a 32-bit hash of
// that path above the entry's index; sorted, equal paths come together. Entries with equal hashes
// are compared in full, so a collision costs time, never a wrong verdict.
Sharing findSharing(const Manifest& m, std::vector<std::uint64_t> keys) {
  Sharing s{std::vector<bool>(m.Files.size(), false), {}};
  std::sort(keys.begin(), keys.end());
  auto index = [&](std::size_t k) { return static_cast<std::size_t>(keys[k] & 0xffffffffu); };
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t b = a + 1;
    while (b < keys.size() && (keys[b] >> 32) == (keys[a] >> 32)) ++b;
    if (b - a > 1) {
      // The distinct paths of this run with their primaries; one unless hashes collide.
      std::vector<std::pair<std::string, std::size_t>> primaries;
      for (std::size_t k = a; k < b; ++k) {  // ascending entry index within the run
        const std::size_t i = index(k);
        std::string rel = checkedRel(m.Files[i]);
        auto same = std::find_if(primaries.begin(), primaries.end(),
                                 [&](const auto& p) { return p.first == rel; });
        if (same == primaries.end()) {
          primaries.emplace_back(std::move(rel), i);
        } else {
          s.duplicate[i] = true;
          s.later.emplace_back(same->second, i);
        }
      }
    }
    a = b;
  }
  std::sort(s.later.begin(), s.later.end());
  return s;
}

}  // namespace

std::string checkedRel(const File& f) {
  std::optional<std::string> rel = winpath::safeRel(f.Path);
  // "." would name the root itself: a download there would put a file in the directory's place.
  // The release state files are the install directory's own, never a release's.
  if (!rel || *rel == "." || isStateFile(*rel)) return {};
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
                                           unsigned workers, SyncObserver& observer) {
  const std::size_t n = m.Files.size();
  if (n > 0xffffffffu) return fail("manifest: too many files");
  // The one place where each entry's path is checked; nothing is hashed before all have passed.
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string rel = checkedRel(m.Files[i]);
    if (rel.empty()) return fail("manifest: unsafe path " + quote(m.Files[i].Path));
    const std::uint64_t h = std::hash<std::string_view>{}(rel);
    keys.push_back(((h ^ (h >> 32)) << 32) | i);
  }
  const Sharing sharing = findSharing(m, std::move(keys));

  // One flag per entry, each written by the one job that judges it.
  std::unique_ptr<bool[]> differs(new bool[n]());
  // Bytes read by the hashing threads, told to the observer on this thread as they grow.
  std::atomic<std::uint64_t> hashed{0};
  std::int64_t listed = 0, told = 0;
  for (const File& f : m.Files) listed = addSizes(listed, f.Size);
  auto tell = [&] {
    const auto now = static_cast<std::int64_t>(hashed.load(std::memory_order_relaxed));
    if (now == told) return;
    told = now;
    observer.checking(now, listed);
  };
  workers = std::max(1u, workers);
  // One read buffer per thread, made on its first job.
  std::vector<std::unique_ptr<char[]>> buffers(workers);

  auto judge = [&](std::size_t i, unsigned w) {
    if (sharing.duplicate[i]) return;
    if (!buffers[w]) buffers[w].reset(new char[kHashBuffer]);
    const File& f = m.Files[i];
    Result<std::string> local =
        hashFile(winpath::join(root, checkedRel(f)), std::span<char>(buffers[w].get(), kHashBuffer),
                 &hashed);
    const std::string_view got = local ? std::string_view(*local) : std::string_view();
    differs[i] = !text::equalFold(got, f.SHA256);
    auto dup = std::lower_bound(sharing.later.begin(), sharing.later.end(), std::pair{i, i});
    for (; dup != sharing.later.end() && dup->first == i; ++dup)
      differs[dup->second] = !text::equalFold(got, m.Files[dup->second].SHA256);
  };
  // Jobs [0, large) are the large files, largest first; jobs from `large` on are the entries in
  // manifest order, large ones skipped. Sizes come from the server: they order the work, nothing
  // else.
  std::vector<std::uint32_t> large;
  if (workers > 1) {
    for (std::size_t i = 0; i < n; ++i)
      if (m.Files[i].Size >= kLargeFile && !sharing.duplicate[i])
        large.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(large.begin(), large.end(), [&](std::uint32_t a, std::uint32_t b) {
      return m.Files[a].Size > m.Files[b].Size;
    });
  }
  auto job = [&](std::size_t k, unsigned w) {
    if (k < large.size()) return judge(large[k], w);
    const std::size_t i = k - large.size();
    if (!large.empty() && m.Files[i].Size >= kLargeFile) return;
    judge(i, w);
  };
  runParallel(n + large.size(), workers, job, tell);
  tell();  // the last bytes, read after the last tick

  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < n; ++i)
    if (differs[i]) todo.push_back(i);
  return todo;
}

}  // namespace korvel::update
