// The HTTP client where a name lookup is held up: the slow resolver stands in for libc's
// getaddrinfo inside this process, which only the POSIX build can do (the Windows build checks
// the same with the resolver preloaded into Wine, in tests/windows and the installer's suite).
#include <gtest/gtest.h>

#include "helpers.h"
#include "http_helpers.h"
#include "platform/http.h"
#include "slow_resolver.h"
#include "test_server.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::test::TestServer;

class HttpClientLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { update::testing::clearProxyEnv(); }
  void TearDown() override { update::testing::clearProxyEnv(); }

  TestServer srv;
  HttpClient client{10s};
};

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

}  // namespace
}  // namespace korvel::platform
