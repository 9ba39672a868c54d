#include "platform/syserror.h"

#include <cstring>
#include <string>

namespace korvel::platform {

std::string sysMessage(unsigned long code) { return std::strerror(static_cast<int>(code)); }

Error sysError(std::string_view op, std::string_view path, unsigned long code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += sysMessage(code);
  return Error(std::move(text));
}

}  // namespace korvel::platform
