#include <sys/socket.h>

#include "http/transport.h"
#include "platform/env.h"

namespace korvel::http {

std::intptr_t openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// OpenSSL's own convention for another CA bundle than the system's; libcurl, which names Debian's
// bundle itself, would not look at it.
std::optional<std::string> caFile() {
  auto file = platform::getEnv("SSL_CERT_FILE");
  if (file && file->empty()) return std::nullopt;
  return file;
}

}  // namespace korvel::http
