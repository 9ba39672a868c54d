// Internal to the POSIX platform layer: program paths use the Windows separator; the file system
// here wants "/".
#pragma once

#include <string>
#include <string_view>

namespace korvel::platform {

inline std::string nativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace korvel::platform
