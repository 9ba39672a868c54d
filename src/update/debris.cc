// Clearing away the temporary files of downloads that a run which died left behind.
#include "update/debris.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace korvel::update {

bool isTempName(std::string_view name) {
  constexpr std::string_view prefix = ".update-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= UINT32_MAX;
}

std::vector<std::string> listedTempPaths(const Manifest& m, const std::string& root) {
  std::vector<std::string> listed;
  for (const File& f : m.Files) {
    std::optional<std::string> rel = winpath::safeRel(f.Path);
    if (!rel) continue;
    std::string dst = winpath::join(root, *rel);
    if (isTempName(std::string_view(dst).substr(dst.find_last_of('\\') + 1)))
      listed.push_back(std::move(dst));
  }
  return listed;
}

bool isListed(std::span<const std::string> listedTemps, std::string_view path) {
  // Without regard to letter case, as Windows names files.
  return std::ranges::any_of(listedTemps,
                             [&](const std::string& p) { return text::equalFold(p, path); });
}

void removeDebris(const Manifest& m, const std::string& root) {
  // Exactly the directories where downloads create their temporary files, each looked at once.
  std::set<std::string> dirs;
  for (const File& f : m.Files) {
    if (std::optional<std::string> rel = winpath::safeRel(f.Path))
      dirs.insert(winpath::dir(winpath::join(root, *rel)));
  }
  const std::vector<std::string> listed = listedTempPaths(m, root);
  for (const std::string& dir : dirs) {
    Result<std::vector<std::string>> names = platform::listFiles(dir);
    if (!names) continue;  // not there yet: nothing left behind in it
    for (const std::string& name : *names) {
      if (!isTempName(name)) continue;
      const std::string path = winpath::join(dir, name);
      // A download of another run (a nested install folder) holds its file live; it stays.
      if (!isListed(listed, path)) (void)platform::removeStale(path);
    }
  }
}

}  // namespace korvel::update
