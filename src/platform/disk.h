// What the system says about the storage that holds a path.
#pragma once

#include <string_view>

namespace korvel::platform {

// Whether the device that holds path (or its nearest existing parent) pays for seeks, as a
// spinning disk does: reading several files at once there is slower than one after the other.
// False when the system does not say (virtual or network file systems, no device found).
bool seeksSlowly(std::string_view path);

}  // namespace korvel::platform
