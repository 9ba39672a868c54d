// The version label of this build: "v", the release number, "-", seven hex digits of the source
// revision ("v27-1a2b3c4").
#pragma once

namespace korvel::version {

extern const char* const Version;

}  // namespace korvel::version
