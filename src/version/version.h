// The version label of this build: "v", the release number, "-", seven hex digits of the source
// revision ("v27-1a2b3c4").
#pragma once

namespace korvel::version {

extern const char* const Version;
// What the setup's HTTP requests name as their User-Agent: "korvel-setup/" and the label, so that
// an update server's log tells which setups are in players' hands.
extern const char* const UserAgent;

}  // namespace korvel::version
