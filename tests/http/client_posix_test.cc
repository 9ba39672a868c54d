// The HTTP client where only the POSIX build can look: a name lookup held up by the slow resolver,
// which stands in for libc's getaddrinfo inside this process (the Windows build checks the same
// with the resolver preloaded into Wine, in the installer's suite), and the descriptors that a
// child process inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
