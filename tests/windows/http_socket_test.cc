// The HTTP client's sockets are not inheritable: a child started with handle inheritance on (as
// PowerShell is, for its captured output) gets none of the pool's connections.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "http/transport.h"

namespace korvel::http {
namespace {

TEST(HttpSocket, NotInheritedByChildProcesses) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  for (int family : {AF_INET, AF_INET6}) {
    const std::intptr_t s = openSocket(family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, -1) << family;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) << family;
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << family;
    closesocket(static_cast<SOCKET>(s));
  }
  WSACleanup();
}

}  // namespace
}  // namespace korvel::http
