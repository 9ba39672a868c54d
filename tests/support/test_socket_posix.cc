/*
 * Gives the test server blocking TCP sockets on POSIX, where a Socket value simply holds a file
 * descriptor. Every socket made here is close-on-exec, so programs a test starts do not keep the
 * server's connections open. The server's thread blocks in acceptConnection or receiveSome, and
 * another thread ends that wait with interrupt, which shuts the socket down but leaves closeSocket
 * to its owner. BlackHole is separate: a listener with no room in its queue, filled by its own
 * connection attempts. Any setup failure aborts the process rather than returning an error.
 */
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

// Prints the errno text under `what`, then aborts with no cleanup, since a test cannot go on
// without its socket.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Narrows back to the int descriptor that every Socket on this platform holds.
int fd(Socket s) { return static_cast<int>(s); }

}  // namespace

Listener listenOnLoopback() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads the chosen one back.
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  // A queue of 64 pending connections, so tests that open several connections at once are not
  // dropped before accept.
  if (::listen(s, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  return Listener{s, ntohs(addr.sin_port)};
}

Socket acceptConnection(Socket listener) {
  // Any failure, including a listener already shut down by interrupt, becomes kNoSocket, which the
  // server takes as the end of accepting.
  int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

long sendSome(Socket s, const char* data, std::size_t size) {
  // MSG_NOSIGNAL turns a send to a closed peer into a -1 with EPIPE instead of a SIGPIPE that
  // would end the test process.
  return ::send(fd(s), data, size, MSG_NOSIGNAL);
}

long receiveSome(Socket s, char* data, std::size_t size) { return ::recv(fd(s), data, size, 0); }

// shutdown makes accept, recv and send blocked in other threads return, and later calls fail,
// while the descriptor stays valid until closeSocket.
void interrupt(Socket s) { ::shutdown(fd(s), SHUT_RDWR); }

void closeSocket(Socket s) { ::close(fd(s)); }

}  // namespace korvel::test::net

namespace korvel::test::net {

// IPv4 text is tried first; text such as "::1" fails that parse and is taken as IPv6. len follows
// the family that parsed, and bind needs it.
BlackHole::BlackHole(const char* ip, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    die("inet_pton");
  }
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
  int l = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Backlog 0 leaves the queue as small as the system allows, so the few fillers below can fill
  // it.
  if (l < 0 || ::bind(l, sa, len) != 0 || ::listen(l, 0) != 0) die("black hole");
  listener_ = l;
  for (Socket& f : fillers_) {
    // Non-blocking, so connect returns at once even when the full queue leaves the attempt
    // unanswered, instead of hanging the constructor.
    int c = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) die("socket");
    ::connect(c, sa, len);  // completes, or stays unanswered once the queue is full
    f = c;
  }
}

// Closing the fillers and then the listener frees the address, so the same ip:port can be bound
// again.
BlackHole::~BlackHole() {
  for (Socket f : fillers_) closeSocket(f);
  closeSocket(listener_);
}

}  // namespace korvel::test::net
