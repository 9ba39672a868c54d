#include "platform/env.h"

#include <strings.h>

#include <cstring>

extern char** environ;

namespace korvel::platform {

std::optional<std::string> getEnv(std::string_view name) {
  // As on Windows, names match without regard to letter case; an exact match wins.
  std::optional<std::string> folded;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<std::size_t>(eq - *e) != name.size()) continue;
    std::string_view key(*e, name.size());
    if (key == name) return std::string(eq + 1);
    if (!folded && strncasecmp(*e, std::string(name).c_str(), name.size()) == 0) {
      folded = std::string(eq + 1);
    }
  }
  return folded;
}

}  // namespace korvel::platform
