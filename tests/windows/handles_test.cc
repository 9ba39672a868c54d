// No handle of ours reaches a started program, PowerShell (output captured) or the game client
// (detached): not the HTTP client's pooled connection, nor libcurl's wake-up socket pair, nor any
// handle of ours that is inheritable. The stand-in lists every handle it holds. Under Wine a new
// process holds some handles of its own besides what it inherits, so the list is checked for what
// must not be there: any file, pipe or socket beyond its standard handles, and our own objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "http/client.h"
#include "platform/process.h"
#include "platform/util_win32.h"
#include "test_server.h"
#include "test_util.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using win32::ScopedHandle;
using win32::widen;
using wintest::ScopedEnv;
using wintest::slurp;
using wintest::TempDir;

// How many handles of each kind a report names ("VALUE KIND [PATH]" lines).
std::map<std::string, int> kinds(const std::string& report) {
  std::map<std::string, int> count;
  std::istringstream lines(report);
  std::string value, kind, rest;
  while (lines >> value >> kind) {
    std::getline(lines, rest);
    ++count[kind];
  }
  return count;
}

TEST(StartedPrograms, HoldNoHandleOfOurs) {
  ScopedEnv proxy("HTTP_PROXY", std::nullopt), lowerProxy("http_proxy", std::nullopt);
  test::TestServer srv;
  srv.serve("/a", "aaa");
  http::HttpClient client(10s);
  auto r = client.get(srv.url() + "/a");
  ASSERT_TRUE(r) << r.error().text();
  char buf[16];
  while (true) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
  }
  r->reset();  // the connection goes back to the pool, open

  TempDir t;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ScopedHandle file(CreateFileW(widen(t / "held.txt").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&rawRead, &rawWrite, &sa, 0));
  ScopedHandle readEnd(rawRead), writeEnd(rawWrite);

  ScopedEnv path("PATH", wintest::programDir());
  auto captured = runCaptured("standin", {"--handles"});
  ASSERT_TRUE(captured) << captured.error().text();

  ASSERT_TRUE(CopyFileW(widen(wintest::programDir() + "\\standin.exe").c_str(),
                        widen(t / "client.exe").c_str(), FALSE));
  std::optional<std::string> detached;
  {
    ScopedEnv report("KORVEL_STANDIN_HANDLES", t / "handles.txt");
    auto st = startDetached(t / "client.exe", t.path());
    ASSERT_TRUE(st) << st.error().text();
  }
  for (int i = 0; i < 600 && !detached; ++i) {  // waits for the client, not for a time
    std::this_thread::sleep_for(50ms);
    detached = slurp(t / "handles.txt");
  }
  ASSERT_TRUE(detached) << "the client never started";

  // No file of ours; as pipes (sockets among them) only PowerShell's output pipe, which is its
  // standard output and error; the client's standard handles are the null device.
  for (const std::string* report : {&captured->output, &*detached})
    EXPECT_EQ(report->find("held.txt"), std::string::npos) << *report;
  EXPECT_EQ(kinds(captured->output)["pipe"], 1) << captured->output;
  EXPECT_EQ(kinds(*detached)["pipe"], 0) << *detached;
  // The client's program file can be removed once it has ended.
  for (int i = 0; i < 600 && !DeleteFileW(widen(t / "client.exe").c_str()); ++i)
    std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace korvel::platform
