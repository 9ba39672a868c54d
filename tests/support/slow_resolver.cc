// A name resolver that is slow for one name, preloaded into a program under test (LD_PRELOAD).
// Wine's Windows resolver ends in the host's getaddrinfo, so the same library slows down a
// Windows program under Wine too.
//
// getaddrinfo looking kSlowName up, in a process whose KORVEL_SLOW_RESOLVER names a directory:
//   1. creates DIR/started;
//   2. waits until DIR/release exists (at most a minute, so that no process is left hanging);
//   3. creates DIR/answered and answers that the name is unknown (EAI_NONAME).
// Two names answer with two addresses of which the first never answers when a test black-holes
// it (test_socket.h): kTwofoldV4 with 127.0.0.2 then 127.0.0.1, kTwofoldV6 with ::1 then
// 127.0.0.1, always (their answers need no control directory, so that a preloaded Wine, whose
// environment cannot change after it starts, gets them too).
// Every other name, and every name without KORVEL_SLOW_RESOLVER, goes to the system's resolver.
// Only libc is used: the library may land in any process, Wine's included.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

namespace {

// The names of resolver_names.h, which this library, loaded into any process, does not include.
constexpr char kSlowName[] = "slow.korvel.test";

constexpr char kTwofoldV4[] = "v4.twofold.korvel.test";
constexpr char kTwofoldV6[] = "v6.twofold.korvel.test";

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

bool pathIn(const char* dir, const char* name, char* out, size_t size) {
  size_t d = strlen(dir), n = strlen(name);
  if (d + 1 + n + 1 > size) return false;
  memcpy(out, dir, d);
  out[d] = '/';
  memcpy(out + d + 1, name, n + 1);
  return true;
}

void touch(const char* dir, const char* name) {
  char path[4096];
  if (!pathIn(dir, name, path, sizeof path)) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

bool present(const char* dir, const char* name) {
  char path[4096];
  return pathIn(dir, name, path, sizeof path) && access(path, F_OK) == 0;
}

long long monotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

int slowLookup(const char* dir) {
  touch(dir, "started");
  const long long end = monotonicSeconds() + 60;
  const struct timespec piece = {0, 20 * 1000 * 1000};
  while (!present(dir, "release") && monotonicSeconds() < end) nanosleep(&piece, nullptr);
  touch(dir, "answered");
  return EAI_NONAME;
}

// The addresses, in this order, as the system's resolver gives numeric ones (each node freed by
// freeaddrinfo on its own), without those of a family that the hints leave out.
int twofold(GetAddrInfo next, const char* first, const char* service, const struct addrinfo* hints,
            struct addrinfo** res) {
  struct addrinfo numeric;
  memset(&numeric, 0, sizeof numeric);
  if (hints != nullptr) {
    numeric.ai_family = hints->ai_family;
    numeric.ai_socktype = hints->ai_socktype;
    numeric.ai_protocol = hints->ai_protocol;
  }
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo** tail = res;
  *res = nullptr;
  const char* const addrs[] = {first, "127.0.0.1"};
  for (const char* addr : addrs) {
    struct addrinfo* one = nullptr;
    if (next(addr, service, &numeric, &one) != 0) continue;
    *tail = one;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  return *res == nullptr ? EAI_NONAME : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** res) {
  const char* dir = getenv("KORVEL_SLOW_RESOLVER");
  // A call that only parses a numeric address (AI_NUMERICHOST) looks nothing up: never slow.
  const bool lookup = hints == nullptr || (hints->ai_flags & AI_NUMERICHOST) == 0;
  if (dir != nullptr && *dir != '\0' && node != nullptr && lookup &&
      strcasecmp(node, kSlowName) == 0) {
    return slowLookup(dir);
  }
  static GetAddrInfo next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_SYSTEM;
  if (node != nullptr && lookup && strcasecmp(node, kTwofoldV4) == 0)
    return twofold(next, "127.0.0.2", service, hints, res);
  if (node != nullptr && lookup && strcasecmp(node, kTwofoldV6) == 0)
    return twofold(next, "::1", service, hints, res);
  return next(node, service, hints, res);
}
