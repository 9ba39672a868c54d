#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_socket.h"

namespace korvel::test::net {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

int fd(Socket s) { return static_cast<int>(s); }

}  // namespace

Listener listenOnLoopback() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(s, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  return Listener{s, ntohs(addr.sin_port)};
}

Socket acceptConnection(Socket listener) {
  int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

long sendSome(Socket s, const char* data, std::size_t size) {
  return ::send(fd(s), data, size, MSG_NOSIGNAL);
}

long receiveSome(Socket s, char* data, std::size_t size) { return ::recv(fd(s), data, size, 0); }

void interrupt(Socket s) { ::shutdown(fd(s), SHUT_RDWR); }

void closeSocket(Socket s) { ::close(fd(s)); }

}  // namespace korvel::test::net
