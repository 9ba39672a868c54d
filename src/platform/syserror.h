// Internal to the platform layer: turns a system error code into an error value. Each platform
// implements sysMessage once (strerror on POSIX, FormatMessageW on Windows); sysError is common.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel::platform {

// "<op> <path>: <system message>", or "<op>: <system message>" when path is empty.
Error sysError(std::string_view op, std::string_view path, unsigned long code);

// The system's message for a code, without context.
std::string sysMessage(unsigned long code);

}  // namespace korvel::platform
