// The few socket calls of the test server, one implementation file per OS (test_socket_posix.cc,
// test_socket_win32.cc), so that one server serves the tests of both builds. Every call blocks;
// failures are plain values, since the server treats any failure of a connection as its end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::test::net {

// A socket: a file descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

struct Listener {
  Socket socket = kNoSocket;
  int port = 0;
};

// Listens on 127.0.0.1 at a port the system picks. Aborts the process if it cannot.
Listener listenOnLoopback();

// Waits for the next connection; kNoSocket when the listener fails or was interrupted. Small
// writes on the connection go out at once (no Nagle delay): a reply's head and body leave in
// separate writes and the second must not be held back.
Socket acceptConnection(Socket listener);

// One send or receive; the number of bytes moved, 0 for a receive when the peer has closed, and
// a negative number on failure. A send to a peer that has gone fails instead of raising a signal.
long sendSome(Socket s, const char* data, std::size_t size);
long receiveSome(Socket s, char* data, std::size_t size);

// Makes calls that block on the socket in other threads, and all later ones, fail or end; the
// socket stays open for its owner to close. For a listener: acceptConnection returns.
void interrupt(Socket s);

void closeSocket(Socket s);

// A dead host at ip:port (an IPv4 or IPv6 address in text) as loopback can have one: a listener
// with no room in its queue (backlog 0), which connections of its own fill and nobody accepts, so
// that the system drops every further connection attempt unanswered and a client's connect waits
// as it would for a host that never answers (not a refusal). Aborts the process if it cannot
// listen there.
class BlackHole {
 public:
  BlackHole(const char* ip, int port);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

 private:
  Socket listener_ = kNoSocket;
  Socket fillers_[3] = {kNoSocket, kNoSocket, kNoSocket};
};

}  // namespace korvel::test::net
