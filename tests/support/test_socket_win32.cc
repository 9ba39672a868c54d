#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "test_socket.h"

namespace korvel::test::net {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: Winsock error %d\n", what, WSAGetLastError());
  std::abort();
}

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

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
  return Listener{static_cast<Socket>(s), ntohs(addr.sin_port)};
}

Socket acceptConnection(Socket listener) {
  SOCKET c = ::accept(sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Socket>(c);
}

long sendSome(Socket s, const char* data, std::size_t size) {
  return ::send(sock(s), data, clamp(size), 0);
}

long receiveSome(Socket s, char* data, std::size_t size) {
  return ::recv(sock(s), data, clamp(size), 0);
}

void interrupt(Socket s) {
  ::shutdown(sock(s), SD_BOTH);
  // shutdown alone does not end a call that already blocks on the socket (an accept, a receive
  // waiting for a peer that keeps the connection open): cancel those too.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void closeSocket(Socket s) { ::closesocket(sock(s)); }

}  // namespace korvel::test::net
