// korvel-setup through the middle boxes of players' networks, real ones run by the test: a forward
// proxy that asks for Basic credentials (squid), and a caching edge in front of the update server
// (varnish). The update server behind them is the test's own, which logs what reaches it.
#include <string>

#include "middle_boxes.h"
#include "setup_fixture.h"
#include "transcript.h"

namespace korvel::testing {
namespace {

using MiddleBoxes = SetupTest;

constexpr char kAnswers[] = "alice\nsecret\n\n\nn\n";

// The credentials are percent-encoded in HTTP_PROXY, as a password with "@" and ":" must be.
TEST_F(MiddleBoxes, InstallsThroughAProxyThatAsksForCredentials) {
  test::Squid squid;
  ASSERT_TRUE(squid.ok()) << squid.error();
  env["HTTP_PROXY"] = squid.proxyUrl();
  publish(defaultFiles());
  ChildResult r = setup({"-dir="}, kAnswers);
  EXPECT_EQ(r.out.substr(0, r.out.find(kAccount)),
            headTranscript(derivedDirText(), defaultFiles()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) EXPECT_TRUE(req.header("Via")) << req.target << " not proxied";

  // Without the credentials the proxy refuses, and the run fails on its answer.
  env["HTTP_PROXY"] = "http://127.0.0.1:" + squid.proxyUrl().substr(squid.proxyUrl().rfind(':') + 1);
  ChildResult refused = setup({"-dir="}, "\n");
  EXPECT_NE(refused.out.find("Setup failed: fetch manifest: " + baseUrl() +
                             "/windows-amd64/manifest.json: 407 Proxy Authentication Required"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.status, 1);
}

// The first run fills the edge's cache; a second run finds the directory in line and downloads
// nothing; a run into another directory gets every file from the edge without asking the origin.
TEST_F(MiddleBoxes, InstallsThroughACachingEdge) {
  test::Varnish edge(server.port());
  ASSERT_TRUE(edge.ok()) << edge.error();
  host = "127.0.0.1:" + std::to_string(edge.port()) + "/g";
  publish(defaultFiles());

  ChildResult first = setup({"-dir="}, kAnswers);
  EXPECT_EQ(first.out.substr(0, first.out.find(kAccount)),
            headTranscript(derivedDirText(), defaultFiles()));
  EXPECT_EQ(first.status, 0);

  ChildResult second = setup({"-dir="}, kAnswers);
  EXPECT_EQ(second.out.substr(0, second.out.find(kAccount)),
            headTranscript(derivedDirText(), {}));
  EXPECT_EQ(second.status, 0);

  server.clearLog();
  const std::string other = home + "/other";
  ChildResult third = setup({"-dir", pathText(other)}, kAnswers);
  EXPECT_EQ(third.out.substr(0, third.out.find(kAccount)),
            headTranscript(pathText(other), defaultFiles()));
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(read(other + "/data/readme.txt"), "Welcome to Korvel.\n");
  EXPECT_EQ(server.paths(), std::vector<std::string>{}) << "the origin was asked again";
}

}  // namespace
}  // namespace korvel::testing
