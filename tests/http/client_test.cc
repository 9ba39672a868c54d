// The HTTP client against a real server on loopback: status lines, redirects, gzip, proxies,
// time limits, broken bodies and the shared connection pool.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "helpers.h"
#include "http/client.h"
#include "test_server.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::TestServer;

using HttpClientTest = ServedTest;

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(HttpClientTest, BodyArrivesWholeThroughSmallReads) {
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
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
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
  // The cause ends in the system's own message, which differs between the systems.
  const std::string prefix = "Get \"" + refused + "\": connect: ";
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size()) << r.error().text();

  const std::string unparsable = "http://a:1:7979/updates/windows-amd64/manifest.json";
  auto p = client.get(unparsable);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("parse \"" + unparsable + "\": ")) << p.error().text();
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
  EXPECT_EQ(body.error().text(), "transfer closed with 30000 bytes remaining to read");
}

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
  EXPECT_EQ(body.error().text(), "timeout after 1s while reading the body");
}

TEST_F(HttpClientTest, TimeLimitCoversWaitingForTheResponse) {
  srv.route("/late", answerAfter(600ms));
  HttpClient shortClient(100ms);
  std::string url = srv.url() + "/late";
  auto r = shortClient.get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": timeout after 100ms");
}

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

// Two responses open at once on one thread, read by turns: each gets its own body whole, and the
// one that ends first is seen to end (neither may take the other's bytes or end).
TEST_F(HttpClientTest, ResponsesOpenAtOnceReadByTurns) {
  const std::string big = randomBytes(3 << 20), small = "a short body";
  srv.serve("/big", big);
  srv.serve("/small", small);
  auto first = client.get(srv.url() + "/big");
  auto second = client.get(srv.url() + "/small");
  ASSERT_TRUE(first && second);
  std::string got[2];
  bool ended[2] = {false, false};
  std::vector<char> buf(4096);
  while (!ended[0] || !ended[1]) {
    for (int k = 0; k < 2; ++k) {
      if (ended[k]) continue;
      Result<std::size_t> n = (k == 0 ? **first : **second).read(buf);
      ASSERT_TRUE(n) << n.error().text();
      ended[k] = *n == 0;
      got[k].append(buf.data(), *n);
    }
  }
  EXPECT_TRUE(got[0] == big);
  EXPECT_EQ(got[1], small);
}

// A raw reply: the bytes as given, then the connection is held for `hold` and closed.
Reply rawReply(std::string bytes, std::chrono::milliseconds hold = 0ms) {
  Reply r;
  r.raw = {{0ms, std::move(bytes)}};
  r.holdOpen = hold;
  return r;
}

std::string withLength(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpClientTest, StatusLinesAsSent) {
  struct Case {
    std::string reply;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "404"},
      {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", 404, "404 "},
      {"HTTP/1.1 299 Caf\xc3\xa9 \xff\x80!\r\nContent-Length: 0\r\n\r\n", 299,
       "299 Caf\xc3\xa9 \xff\x80!"},
      // An interim reply is skipped; the final one counts.
      {"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       200, "200 OK"},
  };
  for (const Case& c : cases) {
    srv.route("/s", rawReply(c.reply));
    auto r = client.get(srv.url() + "/s");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->status(), c.status);
    EXPECT_EQ((*r)->statusText(), c.text);
  }
}

TEST_F(HttpClientTest, OnlyTheFiveRedirectCodesAreFollowed) {
  srv.serve("/target", "arrived");
  for (int code : {301, 302, 303, 307, 308}) {
    srv.clearLog();
    srv.redirect("/from", "/target", code);
    auto r = client.get(srv.url() + "/from");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*readAll(**r), "arrived") << code;
    EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/from", "/target"})) << code;
  }
  for (int code : {300, 304, 305, 306, 309}) {
    srv.clearLog();
    Reply r;
    r.status = code;
    r.reason = "Stay";
    r.headers = {{"Location", "/target"}};
    srv.route("/from", r);
    auto got = client.get(srv.url() + "/from");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ((*got)->statusText(), std::to_string(code) + " Stay");
    EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/from"})) << code;
  }
}

TEST_F(HttpClientTest, RedirectKeepsTheConnection) {
  srv.redirect("/from", "/to");
  srv.serve("/to", "there");
  auto r = client.get(srv.url() + "/from");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*readAll(**r), "there");
  EXPECT_EQ(srv.connections(), 1);
}

// Each way of delimiting a body, read to its end (the server closes the connection after the
// bytes): both builds frame bodies alike, the Linux one through libcurl.
TEST_F(HttpClientTest, BodyFramings) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "0123456789"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& [reply, want] : cases) {
    srv.route("/framed", rawReply(reply));
    auto r = client.get(srv.url() + "/framed");
    ASSERT_TRUE(r) << reply << ": " << r.error().text();
    Result<std::string> body = readAll(**r);
    ASSERT_TRUE(body) << reply << ": " << body.error().text();
    EXPECT_EQ(*body, want) << reply;
  }
}

// A kept-alive connection that the server has closed meanwhile is not used again: the next
// request goes out on a new one and succeeds, whether or not the close has arrived yet.
TEST_F(HttpClientTest, ConnectionClosedByTheServerIsNotReused) {
  srv.route("/then-close", rawReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  srv.serve("/next", "next");
  for (int i = 0; i < 3; ++i) {
    auto first = client.get(srv.url() + "/then-close");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*readAll(**first), "ok");
    auto next = client.get(srv.url() + "/next");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*readAll(**next), "next");
  }
}

TEST_F(HttpClientTest, TrailerFieldsAreNotLookedAt) {
  srv.route("/trailer", rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nhello\r\n0\r\nContent-Encoding: gzip\r\n\r\n"));
  auto r = client.get(srv.url() + "/trailer");
  ASSERT_TRUE(r) << r.error().text();
  Result<std::string> body = readAll(**r);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "hello");
}

TEST_F(HttpClientTest, OtherContentCodingsArriveAsSent) {
  for (const char* coding : {"deflate", "x-custom", "br", "gzip, gzip", "identity"}) {
    Reply r;
    r.headers = {{"Content-Encoding", coding}};
    r.body = std::string("\x78\x9c not what it says \xff", 22);
    srv.route("/coded", r);
    auto got = client.get(srv.url() + "/coded");
    ASSERT_TRUE(got) << coding << ": " << got.error().text();
    Result<std::string> body = readAll(**got);
    ASSERT_TRUE(body) << coding << ": " << body.error().text();
    EXPECT_EQ(*body, r.body) << coding;
  }
}

TEST_F(HttpClientTest, GzipMembersAndBodiesCutShort) {
  const std::string a = randomBytes(70000), b = "and the second member";
  const std::string whole = test::gzipBytes(a);
  struct Case {
    std::string body;
    std::optional<std::string> want;  // nothing: a read error
  };
  const Case cases[] = {
      {whole + test::gzipBytes(b), a + b},
      {whole.substr(0, whole.size() / 2), std::nullopt},
      {whole.substr(0, whole.size() - 4), std::nullopt},
      {whole + test::gzipBytes(b).substr(0, 12), std::nullopt},
  };
  for (const Case& c : cases) {
    Reply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    r.body = c.body;  // framed whole: only the coding ends early
    srv.route("/gz", r);
    auto got = client.get(srv.url() + "/gz");
    ASSERT_TRUE(got) << got.error().text();
    Result<std::string> body = readAll(**got);
    if (c.want) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_TRUE(*body == *c.want);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text(), "gzip: unexpected EOF");
    }
  }
}

TEST_F(HttpClientTest, FramingCutShortIsAReadError) {
  const std::string chunked = "transfer closed with outstanding read data remaining";
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", chunked},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", chunked},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       "transfer closed with 5 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Encoding: gzip\r\n\r\n" +
           test::gzipBytes("hello").substr(0, 5),
       "transfer closed with 5 bytes remaining to read"},
  };
  for (const auto& [reply, error] : cases) {
    srv.route("/cut", rawReply(reply));
    auto r = client.get(srv.url() + "/cut");
    ASSERT_TRUE(r) << r.error().text();
    Result<std::string> body = readAll(**r);
    ASSERT_FALSE(body) << reply;
    EXPECT_EQ(body.error().text(), error) << reply;
  }
}

TEST_F(HttpClientTest, HeaderSectionIsBounded) {
  auto headers = [](std::size_t bytes) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    while (h.size() < bytes) h += "X-Pad: " + std::string(1000, 'p') + "\r\n";
    return h;
  };
  srv.route("/fits", rawReply(withLength(headers(90 * 1024), "fits")));
  auto fits = client.get(srv.url() + "/fits");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(*readAll(**fits), "fits");

  for (std::size_t size : {std::size_t{101 * 1024}, std::size_t{20 << 20}}) {
    srv.route("/huge", rawReply(withLength(headers(size), "never")));
    std::string url = srv.url() + "/huge";
    auto r = client.get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": response headers exceed 102400 bytes");
  }
  // One line alone past the bound.
  srv.route("/line",
            rawReply(withLength(
                "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'l') + "\r\n", "never")));
  auto line = client.get(srv.url() + "/line");
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().text().ends_with(": response headers exceed 102400 bytes"))
      << line.error().text() << " " << line.error().text().size();
}

TEST_F(HttpClientTest, TimeLimitCoversTrickledHeaders) {
  // One header byte every 200 ms for half a minute; a client with a 1 s limit must give up long
  // before the server has sent them all (the server counts the replies it got to the end of).
  Reply trickle;
  trickle.raw = {{0ms, "HTTP/1.1 200 OK\r\n"}};
  for (int i = 0; i < 150; ++i) trickle.raw.emplace_back(200ms, "X");
  trickle.raw.emplace_back(0ms, ": y\r\nContent-Length: 0\r\n\r\n");
  srv.route("/trickle", trickle);
  HttpClient shortClient(1s);
  std::string url = srv.url() + "/trickle";
  auto r = shortClient.get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": timeout after 1s");
  EXPECT_EQ(srv.rawFinished(), 0);
}

TEST_F(HttpClientTest, OneUrlParserRefusesWhatEitherBuildRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7979:7979/updates/windows-amd64/manifest.json",
       "invalid port \":7979:7979\" after host"},
      {"http://[::1/updates/windows-amd64/manifest.json", "missing ']' in host"},
      {"http://[::1]:7979:1/x", "invalid port \":7979:1\" after host"},
  };
  for (const auto& [url, cause] : cases) {
    auto r = client.get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "parse \"" + url + "\": " + cause);
  }
  // HTTP and HTTPS only, in both builds.
  for (std::string scheme : {"ftp", "file", "ws"}) {
    std::string url = scheme + "://127.0.0.1:" + std::to_string(srv.port()) + "/x";
    auto r = client.get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(),
              "Get \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(HttpClientTest, ProxyFromEnvironmentWithExceptions) {
  // The "proxy" is the test server itself: it sees the whole URL on the request line, and the
  // host named in it is never resolved.
  srv.serve("http://updates.invalid:7979/updates/x", "via proxy");
  korvel::testing::setEnv("HTTP_PROXY", srv.url());
  auto r = client.get("http://updates.invalid:7979/updates/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*readAll(**r), "via proxy");

  // NO_PROXY sends requests for 127.0.0.1 directly, around a proxy that is not there.
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  korvel::testing::setEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(deadPort));
  srv.serve("/direct", "direct");
  EXPECT_FALSE(client.get(srv.url() + "/direct"));
  korvel::testing::setEnv("NO_PROXY", "127.0.0.1");
  auto d = client.get(srv.url() + "/direct");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*readAll(**d), "direct");
}

// Which requests the NO_PROXY entries send around the proxy (here one that is not there, so a
// request through it fails), and what the proxy setting may hold: the same in both builds.
TEST_F(HttpClientTest, ProxyExceptionsAndSettings) {
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  const std::string port = std::to_string(srv.port());
  srv.serve("/direct", "direct");
  korvel::testing::setEnv("HTTP_PROXY", "127.0.0.1:" + std::to_string(deadPort));
  const std::pair<const char*, bool> exceptions[] = {
      {"127.0.0.1", true},   {"*", true},
      {"127.0.0.0/8", true}, {"127.0.0.1/32", true},
      {"10.0.0.0/8", false}, {"localhost", false},
      {"127.0.0.2", false},  {"other, 127.0.0.1 ", true},
      {"", false},
  };
  for (auto [noProxy, direct] : exceptions) {
    korvel::testing::setEnv("NO_PROXY", noProxy);
    auto r = client.get(srv.url() + "/direct");
    EXPECT_EQ(static_cast<bool>(r), direct) << "NO_PROXY=" << noProxy;
  }
  korvel::testing::setEnv("NO_PROXY", std::nullopt);

  // Credentials in the setting go to the proxy as Basic authorization.
  korvel::testing::setEnv("HTTP_PROXY", "http://user:secret@127.0.0.1:" + port);
  srv.serve("http://updates.invalid/x", "via proxy");
  srv.clearLog();
  auto viaProxy = client.get("http://updates.invalid/x");
  ASSERT_TRUE(viaProxy) << viaProxy.error().text();
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  // Only an HTTP proxy is spoken to, and only at an address that parses.
  const std::string url = "http://updates.invalid/x";
  const std::pair<std::string, std::string> refused[] = {
      {"socks5://127.0.0.1:" + port, "proxy scheme \"socks5\" is not supported"},
      {"http://[::1:" + port,
       "invalid proxy address \"http://[::1:" + port + "\": missing ']' in host"},
  };
  for (const auto& [proxy, cause] : refused) {
    korvel::testing::setEnv("HTTP_PROXY", proxy);
    auto r = client.get(url);
    ASSERT_FALSE(r) << proxy;
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": " + cause);
  }
}

}  // namespace
}  // namespace korvel::http
