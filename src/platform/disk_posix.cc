// Linux reports a block device's seek cost in /sys/dev/block/MAJ:MIN/queue/rotational; a
// partition has no queue of its own, its parent device (the directory above it) has.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "platform/disk.h"
#include "platform/posix_path.h"

namespace korvel::platform {
namespace {

// "1" or "0" from a rotational flag file; -1 when there is no such file.
int readFlag(const std::string& file) {
  std::ifstream in(file);
  int v = -1;
  if (!(in >> v)) return -1;
  return v;
}

}  // namespace

bool seeksSlowly(std::string_view path) {
  std::string p = nativePath(path);
  struct stat st;
  // The install directory may not exist yet: its nearest existing parent tells the device.
  while (::stat(p.c_str(), &st) != 0) {
    std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      p.assign(1, '.');  // not p = ".": GCC 12 warns falsely (-Wrestrict) on that at -O3
      if (::stat(p.c_str(), &st) != 0) return false;
      break;
    }
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  int v = readFlag(dev + "/queue/rotational");
  if (v < 0) v = readFlag(dev + "/../queue/rotational");
  return v == 1;
}

}  // namespace korvel::platform
