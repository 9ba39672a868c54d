// Changes to the test process's own environment, made where the program's getEnv reads them (the
// C library's environment on POSIX, the process environment block on Windows).
#pragma once

#include <optional>
#include <string>

namespace korvel::testing {

// Sets name to value; nullopt removes it.
void setEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace korvel::testing
