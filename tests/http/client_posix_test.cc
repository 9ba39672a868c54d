// The HTTP client where only the POSIX build can look: a name lookup held up by the slow resolver,
// which stands in for libc's getaddrinfo inside this process (the Windows build checks the same
// with the resolver preloaded into Wine, in the installer's suite), and the descriptors that a
// child process inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "http/client.h"
#include "platform/process.h"
#include "slow_resolver.h"
#include "temp_dir.h"
#include "test_server.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::test::TestServer;

using HttpClientLookupTest = ServedTest;

// Running out of time before a response reads the same whatever the phase: a name lookup that
// the system's resolver holds up, or a server slow to answer. The lookup is not waited for: the
// request fails while the resolver still holds it, and its late answer is dropped safely.
TEST_F(HttpClientLookupTest, RunningOutOfTimeBeforeAResponseReadsAlikeInEveryPhase) {
  srv.route("/late", answerAfter(3s));
  const std::string slowName = std::string(korvel::testing::kSlowName);
  struct Case {
    const char* phase;
    std::string url;
    bool lookup;  // the slow resolver holds the request up
  };
  const Case cases[] = {
      {"name lookup", "http://" + slowName + ":" + std::to_string(srv.port()) + "/x", true},
      {"waiting for the head", srv.url() + "/late", false},
  };
  for (const auto& [phase, url, lookup] : cases) {
    SCOPED_TRACE(phase);
    korvel::testing::SlowResolver resolver;
    HttpClient shortClient(1s);
    auto r = shortClient.get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": timeout after 1s");
    EXPECT_EQ(resolver.started(), lookup);
    if (!lookup) continue;
    EXPECT_FALSE(resolver.answered()) << "the request waited for the resolver";
    resolver.release();
    EXPECT_TRUE(resolver.awaitAnswer());
  }
  // The client goes on as before.
  srv.serve("/a", "aaa");
  auto after = client.get(srv.url() + "/a");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(readAll(**after).value_or("?"), "aaa");
}

// The descriptors that a report of list_fds names ("FD TARGET" lines), by number.
std::map<int, std::string> descriptors(const std::string& report) {
  std::map<int, std::string> fds;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    fds[std::atoi(line.substr(0, space).c_str())] = line.substr(space + 1);
  }
  return fds;
}

// No descriptor of ours reaches a started program, whether PowerShell (its output captured) or
// the game client (detached), and whoever made it: the pool's connection, libcurl's wake-up socket
// pair (made with this thread's first request, and not close-on-exec), and a pipe and a file that
// the test opens inheritable. The program lists every descriptor it holds: the three standard ones
// and nothing else.
TEST_F(HttpClientLookupTest, NoDescriptorReachesAStartedProgram) {
  srv.serve("/a", "aaa");
  auto r = client.get(srv.url() + "/a");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(**r).value_or("?"), "aaa");
  r->reset();  // the connection goes back to the pool, open

  korvel::testing::TempDir bin("korvel-bin");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int file = ::open((bin / "held").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::symlink(KORVEL_LIST_FDS, (bin / "list-fds.exe").c_str()), 0);

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  korvel::testing::setEnv("PATH", bin.path() + ":" + path);
  auto captured = platform::runCaptured("list-fds", {});
  korvel::testing::setEnv("PATH", path);
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_EQ(captured->exitCode, 0u);

  const std::string reportFile = bin / "fds.txt";
  korvel::testing::setEnv("KORVEL_FD_REPORT", reportFile);
  Status started = platform::startDetached(bin / "list-fds.exe", bin.path());
  korvel::testing::setEnv("KORVEL_FD_REPORT", std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  std::string detached;
  for (int i = 0; i < 1000 && !std::filesystem::exists(reportFile); ++i)  // waits for the client
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::getline(std::ifstream(reportFile), detached, '\0');
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(file);

  const std::map<int, std::string> runFds = descriptors(captured->output);
  EXPECT_EQ(runFds.size(), 3u) << captured->output;
  EXPECT_EQ(runFds.count(0) + runFds.count(1) + runFds.count(2), 3u) << captured->output;
  EXPECT_EQ(runFds.count(0) ? runFds.at(0) : "", "/dev/null");
  const std::map<int, std::string> startFds = descriptors(detached);
  const std::map<int, std::string> nulls = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(startFds, nulls) << detached;
}

// A program started while a connection waits in the pool (the game client, PowerShell) holds none
// of the pool's sockets: it would otherwise keep the connection open after the setup has ended.
TEST_F(HttpClientLookupTest, NoPooledSocketReachesAChildProcess) {
  srv.serve("/a", "aaa");
  auto r = client.get(srv.url() + "/a");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(**r).value_or("?"), "aaa");
  r->reset();  // the connection goes back to the pool, open

  // The child lists what its descriptors are, then the system's TCP sockets.
  korvel::testing::TempDir bin("korvel-bin");
  const std::string script = bin / "list-fds.sh";
  std::ofstream(script) << "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done\n"
                           "echo ---\ncat /proc/net/tcp /proc/net/tcp6\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  korvel::testing::setEnv("PATH", bin.path() + ":" + path);
  auto out = platform::runCaptured("list-fds.sh", {});
  korvel::testing::setEnv("PATH", path);
  ASSERT_TRUE(out) << out.error().text();
  std::istringstream lines(out->output);
  std::set<std::string> inherited, ours;
  std::string line;
  while (std::getline(lines, line) && line != "---")
    if (line.starts_with("socket:[")) inherited.insert(line.substr(8, line.size() - 9));
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", srv.port());
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string f[10];
    for (std::string& x : f) fields >> x;
    if (f[1].ends_with(port) || f[2].ends_with(port)) ours.insert(f[9]);
  }
  EXPECT_GE(ours.size(), 2u) << "the pooled connection, both ends";
  for (const std::string& inode : ours) EXPECT_EQ(inherited.count(inode), 0u) << inode;
}

}  // namespace
}  // namespace korvel::http
