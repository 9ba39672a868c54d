// Environment variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// The value of an environment variable, or nullopt when it is not set. Names are matched as on
// Windows: without regard to letter case, an exact match preferred.
std::optional<std::string> getEnv(std::string_view name);

}  // namespace korvel::platform
