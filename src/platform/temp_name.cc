// The temporary names beside a target, the same on every OS, and the sweep of their leftovers.
#include <string>
#include <vector>

#include "platform/fs.h"

namespace korvel::platform {
namespace {

std::string tempPrefix(std::string_view name) {
  std::string out(".");  // appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + name
  out.append(name);
  out.append(".tmp-");
  return out;
}

// The last path element, after the last "/" or "\" (or a drive's ":").
std::string_view baseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string tempNameBeside(std::string_view name, std::uint32_t n) {
  return tempPrefix(name) + std::to_string(n);
}

bool isTempNameOf(std::string_view candidate, std::string_view name) {
  const std::string prefix = tempPrefix(name);
  if (!candidate.starts_with(prefix) || candidate.size() == prefix.size()) return false;
  return candidate.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

void removeStaleTemps(std::string_view path) {
  const std::string_view name = baseName(path);
  const std::string folder(path.substr(0, path.size() - name.size()));
  Result<std::vector<std::string>> names = listFiles(folder.empty() ? "." : folder);
  if (!names) return;  // nothing to sweep, or nothing this run can see: the next run tries again
  for (const std::string& n : *names) {
    // A file that a live writer holds stays (removeStale); one that cannot be removed stays too.
    if (isTempNameOf(n, name)) (void)removeStale(folder + n);
  }
}

}  // namespace korvel::platform
