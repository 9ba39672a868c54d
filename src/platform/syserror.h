// The system's own words for an error code the operating system reported: errno on POSIX; a
// GetLastError() or Winsock code on Windows. Used by the platform's services and by code above it
// that is handed such a code by a library (the transfer's socket error, for one). Each OS
// implements sysMessage once (strerror on POSIX, FormatMessageW on Windows); sysError is common.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::platform {

// "<op> <path>: <system message>", or "<op>: <system message>" when path is empty.
Error sysError(std::string_view op, std::string_view path, unsigned long code);

// The system's message for a code, in UTF-8, without context or a line end (English where
// Windows has it). A code the system does not know still gives a text that names it.
std::string sysMessage(unsigned long code);

}  // namespace korvel::platform
