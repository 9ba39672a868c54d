// The HTTP client where networks differ from a clean loopback: a host whose first address never
// answers, proxies that want credentials, servers that give up idle connections, heads and
// framings as RFC 9112 has them, and request targets sent as built. Runs in both builds (the
// Windows one under Wine, with the test resolver preloaded for the two-address names).
#include <gtest/gtest.h>

#include "helpers.h"
#include "http/client.h"
#include "resolver_names.h"
#include "test_server.h"
#include "test_socket.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::Request;
using korvel::test::TestServer;

using NetworkTest = ServedTest;

Reply rawReply(std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces,
               std::chrono::milliseconds hold = 0ms) {
  Reply r;
  r.raw = std::move(pieces);
  r.holdOpen = hold;
  return r;
}

// A name with two addresses whose first never answers (a listener that drops every connection
// attempt, as a dead host or a broken IPv6 route does): the request reaches the second address
// within the limit. What this proves: libcurl is given the whole limit for connecting and moves
// on to the next address before it runs out (IPv6 first: after 200 ms, as Happy Eyeballs has
// it; two IPv4 addresses: after half of it), rather than spending it all on the first.
TEST_F(NetworkTest, HostWhoseFirstAddressNeverAnswers) {
  srv.serve("/x", "second address");
  const std::pair<const char*, const char*> cases[] = {
      {korvel::testing::kTwofoldV6, "::1"},
      {korvel::testing::kTwofoldV4, "127.0.0.2"},
  };
  for (auto [name, dead] : cases) {
    SCOPED_TRACE(name);
    korvel::test::net::BlackHole hole(dead, srv.port());
    const std::string url = "http://" + std::string(name) + ":" + std::to_string(srv.port()) + "/x";
    auto r = client.get(url);
    if (!r && r.error().text().find("resolve") != std::string::npos)
      GTEST_SKIP() << "the test resolver is not loaded: " << r.error().text();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readAll(**r).value_or("?"), "second address");
  }
}

// The proxy setting's user and password are percent-decoded before they go out as Basic
// credentials; "user@" alone is that user with an empty password. No Proxy-Connection header.
TEST_F(NetworkTest, ProxyCredentials) {
  srv.serve("http://updates.invalid/x", "via proxy");
  const std::string at = "@127.0.0.1:" + std::to_string(srv.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://CORP%5Calice:p%40ss%3Aw0rd" + at, "Basic Q09SUFxhbGljZTpwQHNzOncwcmQ="},
      {"http://user" + at, "Basic dXNlcjo="},
      {"user:secret" + at, "Basic dXNlcjpzZWNyZXQ="},
      {"http://al%20ice:" + at, "Basic YWwgaWNlOg=="},
  };
  for (const auto& [proxy, authorization] : cases) {
    SCOPED_TRACE(proxy);
    korvel::testing::setEnv("HTTP_PROXY", proxy);
    srv.clearLog();
    auto r = client.get("http://updates.invalid/x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readAll(**r).value_or("?"), "via proxy");
    const std::vector<Request> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Request& req = reqs[0];
    EXPECT_EQ(req.target, "http://updates.invalid/x");
    EXPECT_EQ(req.header("Proxy-Authorization"), authorization);
    EXPECT_EQ(req.header("Proxy-Connection"), std::nullopt);
  }
}

// A proxy that demands Basic authentication gets it with the first request; without credentials
// its 407 is the final answer.
TEST_F(NetworkTest, ProxyThatDemandsBasicAuthentication) {
  srv.route("http://updates.invalid/x", [](const Request& req) {
    Reply r;
    if (req.header("Proxy-Authorization") == "Basic dXNlcjpzZWNyZXQ=") {
      r.body = "let in";
      return r;
    }
    r.status = 407;
    r.reason = "Proxy Authentication Required";
    r.headers = {{"Proxy-Authenticate", "Basic realm=\"corp\""}};
    return r;
  });
  const std::string proxy = "127.0.0.1:" + std::to_string(srv.port());
  korvel::testing::setEnv("HTTP_PROXY", "http://user:secret@" + proxy);
  auto r = client.get("http://updates.invalid/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(**r).value_or("?"), "let in");
  EXPECT_EQ(srv.requests().size(), 1u);

  korvel::testing::setEnv("HTTP_PROXY", proxy);
  auto refused = client.get("http://updates.invalid/x");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ((*refused)->statusText(), "407 Proxy Authentication Required");
}

// A server that gives up an idle kept-alive connection may say so first: "408 Request Timeout",
// or stray bytes. Whether those arrive before the next request goes out or after, they are no
// answer to it: the connection is dropped and the request goes out once, on a new connection.
TEST_F(NetworkTest, IdleConnectionGivenUpByTheServer) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::pair<const char*, Reply> cases[] = {
      {"408 then close",
       rawReply({{0ms, ok},
                 {300ms, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                         "Content-Length: 0\r\n\r\n"}})},
      {"408 without closing",
       rawReply({{0ms, ok}, {300ms, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"}},
                3s)},
      {"stray line end", rawReply({{0ms, ok}, {300ms, "\r\n"}}, 3s)},
      {"stray bytes", rawReply({{0ms, ok}, {300ms, "garbage\r\n\r\n"}}, 3s)},
  };
  for (const auto& [what, reply] : cases) {
    for (auto wait : {0ms, 600ms}) {  // the next request before the stray bytes, and after
      SCOPED_TRACE(std::string(what) + (wait > 0ms ? ", after them" : ", before them"));
      TestServer server;  // a pool of its own: no connection of another case is at hand
      server.route("/first", reply);
      server.serve("/next", "next");
      auto first = client.get(server.url() + "/first");
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(readAll(**first).value_or("?"), "ok");
      first->reset();
      std::this_thread::sleep_for(wait);
      auto next = client.get(server.url() + "/next");
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ((*next)->statusText(), "200 OK");
      EXPECT_EQ(readAll(**next).value_or("?"), "next");
      EXPECT_EQ(server.paths(), (std::vector<std::string>{"/first", "/next"}));
      EXPECT_EQ(server.connections(), 2);
    }
  }
}

// Heads and framings read as RFC 9112 has them: a folded header line is unfolded (here the
// coding that the body is decoded by), a zero-padded chunk size is a size, and two Content-Length
// fields that differ are an error, while two that agree are one.
TEST_F(NetworkTest, HeadsAndFramingsAsTheRfcHasThem) {
  const std::string gz = test::gzipBytes("unfolded");
  const std::pair<std::string, std::string> bodies[] = {
      {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\n\tc\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz,
       "unfolded"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0000000000000005\r\nhello\r\n0000000000000000\r\n\r\n",
       "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello"},
  };
  for (const auto& [reply, want] : bodies) {
    SCOPED_TRACE(reply);
    srv.route("/framed", rawReply({{0ms, reply}}));
    auto r = client.get(srv.url() + "/framed");
    ASSERT_TRUE(r) << r.error().text();
    Result<std::string> body = readAll(**r);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, want);
  }
  srv.route("/two", rawReply({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: "
                                    "6\r\n\r\nhello!"}}));
  const std::string url = srv.url() + "/two";
  auto two = client.get(url);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "Get \"" + url + "\": bad Content-Length \"6\"");
}

// The request target of a URL goes out exactly as the URL has it, dot segments and escapes
// included; only a redirect's Location is resolved against the URL it came from.
TEST_F(NetworkTest, RequestTargetSentAsBuilt) {
  const std::string targets[] = {"/updates/windows-amd64/blobs/../../x",
                                 "/a/./b/%2e%2e/c?q=../d", "//double//slash/"};
  for (const std::string& target : targets) {
    srv.clearLog();
    srv.serve(target, "as built");
    auto r = client.get(srv.url() + target);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readAll(**r).value_or("?"), "as built");
    EXPECT_EQ(srv.paths(), std::vector<std::string>{target});
  }
  srv.clearLog();
  srv.redirect("/from/here", "../to/./there");
  srv.serve("/to/there", "resolved");
  auto r = client.get(srv.url() + "/from/here");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(**r).value_or("?"), "resolved");
  EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/from/here", "/to/there"}));
}

// A redirect whose body runs until the server closes (no length, not chunked) is not read: the
// next hop goes out at once on a new connection instead of waiting out the limit.
TEST_F(NetworkTest, RedirectWithoutFramingIsNotWaitedFor) {
  srv.route("/from", rawReply({{0ms, "HTTP/1.1 302 Found\r\nLocation: /to\r\n\r\nmoved"}}, 60s));
  srv.serve("/to", "arrived");
  HttpClient shortClient(5s);
  auto r = shortClient.get(srv.url() + "/from");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(**r).value_or("?"), "arrived");
  EXPECT_EQ(srv.connections(), 2);
}

}  // namespace
}  // namespace korvel::http
