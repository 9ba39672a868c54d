// The HTTP client against a real server on loopback: status lines, redirects, gzip, proxies,
// time limits, broken bodies and the shared connection pool.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "platform/http.h"
#include "test_server.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::TestServer;

// Proxy variables are cleared before each test and after it, because
// ProxyFromEnvironmentWithExceptions sets them in the process environment.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { update::testing::clearProxyEnv(); }
  void TearDown() override { update::testing::clearProxyEnv(); }

  TestServer srv;
  HttpClient client{10s};
};

// Reads in pieces of `piece` bytes until read returns 0. A read error returns that error and drops
// the bytes read so far.
Result<std::string> readAll(HttpResponse& r, std::size_t piece = 1000) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    Result<std::size_t> n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The fixed seed 7 gives the same bytes on every run. The bytes cover all 256 values, so any text
// handling of the body would show.
std::string randomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(HttpClientTest, BodyArrivesWholeThroughSmallReads) {
  // 5 << 20 is 5 MiB. Reads of 777 bytes line up with no buffer boundary.
  std::string big = randomBytes(5 << 20);  // far more than the client buffers
  srv.serve("/big", big);
  auto r = client.get(srv.url() + "/big");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->statusText(), "200 OK");
  Result<std::string> body = readAll(**r, 777);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(*body == big);
}

// 299 with an invented phrase shows that the text is passed on as sent, not looked up from the
// code.
TEST_F(HttpClientTest, StatusTextAsSent) {
  const std::pair<int, const char*> cases[] = {
      {404, "Gone Fishing"}, {500, "Internal Server Error"}, {204, "No Content"}, {299, "Odd One"}};
  for (auto [code, reason] : cases) {
    srv.status("/s", code, reason, "ignored");
    auto r = client.get(srv.url() + "/s");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->status(), code);
    EXPECT_EQ((*r)->statusText(), std::to_string(code) + " " + reason);
  }
}

TEST_F(HttpClientTest, SendsOnlyDefaultHeadersAndOffersGzip) {
  std::string text(100000, 'a');
  Reply gz;
  gz.body = text;
  gz.gzip = true;
  srv.route("/gz", gz);
  auto r = client.get(srv.url() + "/gz");
  ASSERT_TRUE(r) << r.error().text();
  Result<std::string> body = readAll(**r);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, text);  // decoded on the fly

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) names.push_back(k);
  // The exact list and order of names: the client adds no header beyond these three.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  // This makes /r0 → /r1 … /r10 → /r11, eleven redirects, and /r11 answers 404.
  for (int i = 0; i < 11; ++i) srv.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  srv.status("/r11", 404, "End Of The Line");

  auto ten = client.get(srv.url() + "/r1");  // r1 -> ... -> r11: ten redirects
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ((*ten)->statusText(), "404 End Of The Line");

  std::string url = srv.url() + "/r0";  // eleven redirects
  auto eleven = client.get(url);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "Get \"" + url + "\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, FailuresBeforeAResponse) {
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  auto r = client.get(refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + refused + "\": ")) << r.error().text();

  const std::string unparsable = "http://a:1:7979/updates/windows-amd64/manifest.json";
  auto p = client.get(unparsable);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("parse \"" + unparsable + "\": ")) << p.error().text();
  // The parse error must also carry a cause after its prefix.
  EXPECT_GT(p.error().text().size(), ("parse \"" + unparsable + "\": ").size());
}

TEST_F(HttpClientTest, BodyCutShortIsAReadError) {
  Reply cut;
  cut.body = std::string(50000, 'z');
  cut.cutAfter = 20000;
  srv.route("/cut", cut);
  auto r = client.get(srv.url() + "/cut");
  ASSERT_TRUE(r) << r.error().text();
  Result<std::string> body = readAll(**r);
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().text().empty());
}

// The head arrives in time, so get succeeds with 200, and the limit then ends the body read.
TEST_F(HttpClientTest, TimeLimitCoversTheBody) {
  Reply endless;
  endless.endless = true;
  endless.pause = 5ms;
  srv.route("/endless", endless);
  HttpClient shortClient(1s);
  auto r = shortClient.get(srv.url() + "/endless");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status(), 200);
  Result<std::string> body = readAll(**r);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("timed out"), std::string::npos) << body.error().text();
}

// The 600 ms delay is far above the 100 ms limit, so the request fails before any head arrives.
TEST_F(HttpClientTest, TimeLimitCoversWaitingForTheResponse) {
  srv.route("/late", [](const test::Request&) {
    std::this_thread::sleep_for(600ms);  // the server's thread, not the test's: no timing asserted
    Reply r;
    r.body = "late";
    return r;
  });
  HttpClient shortClient(100ms);
  std::string url = srv.url() + "/late";
  auto r = shortClient.get(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + url + "\": ")) << r.error().text();
}

// Three requests from two clients with different limits use one server connection. Each body is
// read whole, so the connection can go back to the pool.
TEST_F(HttpClientTest, ClientsShareOneConnectionPool) {
  srv.serve("/a", "aaa");
  srv.serve("/b", "bbb");
  HttpClient other(600s);
  for (HttpClient* c : {&client, &other, &client}) {
    auto r = c->get(srv.url() + (c == &client ? "/a" : "/b"));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(readAll(**r));
  }
  EXPECT_EQ(srv.connections(), 1);
}

// The path is registered as the absolute URL, because a proxy's request line carries the whole
// URL.
TEST_F(HttpClientTest, ProxyFromEnvironmentWithExceptions) {
  // The "proxy" is the test server itself: it sees the whole URL on the request line, and the
  // host named in it is never resolved.
  srv.serve("http://updates.invalid:7979/updates/x", "via proxy");
  ::setenv("HTTP_PROXY", srv.url().c_str(), 1);
  auto r = client.get("http://updates.invalid:7979/updates/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*readAll(**r), "via proxy");

  // NO_PROXY sends requests for 127.0.0.1 directly, around a proxy that is not there.
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(deadPort)).c_str(), 1);
  srv.serve("/direct", "direct");
  // With HTTP_PROXY pointing at a dead port, the direct request fails until NO_PROXY exempts
  // 127.0.0.1.
  EXPECT_FALSE(client.get(srv.url() + "/direct"));
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto d = client.get(srv.url() + "/direct");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*readAll(**d), "direct");
}

}  // namespace
}  // namespace korvel::platform
