// The names that the tests' resolver (slow_resolver.cc) answers itself, for test programs of both
// builds; names under ".test" never resolve anywhere else.
#pragma once

namespace korvel::testing {

// The one name whose lookup is slow (slow_resolver.h controls it).
inline constexpr char kSlowName[] = "slow.korvel.test";
// Names with two addresses, the first of which a test can make a dead host (test_socket.h's
// BlackHole): 127.0.0.2 then 127.0.0.1; ::1 then 127.0.0.1. They resolve so wherever the
// library is loaded, whether or not a SlowResolver lives.
inline constexpr char kTwofoldV4[] = "v4.twofold.korvel.test";
inline constexpr char kTwofoldV6[] = "v6.twofold.korvel.test";

}  // namespace korvel::testing
