// Winsock. A call that blocks on a socket elsewhere cannot be ended reliably from another thread
// (shutdown does not end a pending receive, and cancelling misses a call that has not started
// yet), so every socket is non-blocking here and each call waits on two events: the socket's
// own network events and its interruption, which once set stays set. Wine now and then leaves a
// network event unsignalled (a connection then waited forever for a request that had arrived),
// so a wait lasts at most kRetryWait and the call is simply tried again.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <type_traits>

#include "test_socket.h"

namespace korvel::test::net {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: Winsock error %d\n", what, WSAGetLastError());
  std::abort();
}

constexpr DWORD kRetryWait = 20;  // milliseconds

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

struct Events {
  HANDLE network = nullptr;  // auto-reset: set by Winsock when the socket may make progress
  HANDLE stop = nullptr;     // manual-reset: set by interrupt()
};

std::mutex mu;
std::map<Socket, Events> events;

// Makes s non-blocking with events of its own. What s inherited from its listener is replaced.
void track(Socket s, long which) {
  Events e{CreateEventW(nullptr, FALSE, FALSE, nullptr),
           CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!e.network || !e.stop) die("CreateEvent");
  if (WSAEventSelect(sock(s), e.network, which) != 0) die("WSAEventSelect");
  std::lock_guard lock(mu);
  events[s] = e;
}

Events eventsOf(Socket s) {
  std::lock_guard lock(mu);
  auto it = events.find(s);
  return it == events.end() ? Events{} : it->second;
}

bool interrupted(const Events& e) { return WaitForSingleObject(e.stop, 0) == WAIT_OBJECT_0; }

// Runs op until it no longer would block; a failure (or -1) once the socket is interrupted.
template <typename Op>
auto retry(Socket s, std::invoke_result_t<Op> failed, Op op) {
  const Events e = eventsOf(s);
  if (!e.stop) return failed;
  for (;;) {
    if (interrupted(e)) return failed;
    auto r = op();
    if (r != failed || WSAGetLastError() != WSAEWOULDBLOCK) return r;
    HANDLE both[] = {e.network, e.stop};
    WaitForMultipleObjects(2, both, FALSE, kRetryWait);
  }
}

}  // namespace

Listener listenOnLoopback() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) die("WSAStartup");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) die("socket");
  // Not inherited by programs that a test starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(s, 64) != 0) die("listen");
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  track(static_cast<Socket>(s), FD_ACCEPT);
  return Listener{static_cast<Socket>(s), ntohs(addr.sin_port)};
}

Socket acceptConnection(Socket listener) {
  SOCKET c =
      retry(listener, INVALID_SOCKET, [&] { return ::accept(sock(listener), nullptr, nullptr); });
  if (c == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  track(static_cast<Socket>(c), FD_READ | FD_WRITE | FD_CLOSE);
  return static_cast<Socket>(c);
}

long sendSome(Socket s, const char* data, std::size_t size) {
  return retry(s, SOCKET_ERROR, [&] { return ::send(sock(s), data, clamp(size), 0); });
}

long receiveSome(Socket s, char* data, std::size_t size) {
  return retry(s, SOCKET_ERROR, [&] { return ::recv(sock(s), data, clamp(size), 0); });
}

void interrupt(Socket s) {
  if (HANDLE stop = eventsOf(s).stop) SetEvent(stop);
}

void closeSocket(Socket s) {
  Events e;
  {
    // Forgotten before the socket goes: a new socket may get the same handle at once.
    std::lock_guard lock(mu);
    auto it = events.find(s);
    if (it != events.end()) {
      e = it->second;
      events.erase(it);
    }
  }
  ::closesocket(sock(s));
  if (e.network) CloseHandle(e.network);
  if (e.stop) CloseHandle(e.stop);
}

}  // namespace korvel::test::net

namespace korvel::test::net {

BlackHole::BlackHole(const char* ip, int port) {
  sockaddr_storage addr{};
  int len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof *v6;
  } else {
    die("inet_pton");
  }
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
  SOCKET l = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET || ::bind(l, sa, len) != 0 || ::listen(l, 0) != 0) die("black hole");
  SetHandleInformation(reinterpret_cast<HANDLE>(l), HANDLE_FLAG_INHERIT, 0);
  listener_ = static_cast<Socket>(l);
  for (Socket& f : fillers_) {
    SOCKET c = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (c == INVALID_SOCKET) die("socket");
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ::ioctlsocket(c, FIONBIO, &nonBlocking);
    ::connect(c, sa, len);  // completes, or stays unanswered once the queue is full
    f = static_cast<Socket>(c);
  }
}

BlackHole::~BlackHole() {
  for (Socket f : fillers_) ::closesocket(sock(f));
  ::closesocket(sock(listener_));
}

}  // namespace korvel::test::net
