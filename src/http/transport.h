// What the client needs from the OS beneath libcurl, one file per OS (transport_posix.cc,
// transport_win32.cc).
#pragma once

#include <cstdint>

namespace korvel::http {

// A new socket as socket() makes it, but never inherited by a child process (close-on-exec on
// POSIX, not inheritable on Windows): the game client and PowerShell must not hold the pool's
// connections open. -1 on failure, with the system's error left for libcurl to read.
std::intptr_t openSocket(int family, int type, int protocol);

}  // namespace korvel::http
