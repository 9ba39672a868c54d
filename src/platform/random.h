// Random numbers for temporary names (not for secrets).
#pragma once

#include <cstdint>

namespace korvel::platform {

std::uint32_t random32();

}  // namespace korvel::platform
