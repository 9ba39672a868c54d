// Fetch against a real server on loopback: every way the manifest request can end.
#include <gtest/gtest.h>

#include "helpers.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::TestServer;

constexpr const char* kPath = "/updates/windows-amd64/manifest.json";

// Each test gets its own server, and SetUp clears proxy variables so the request goes straight to
// loopback.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnv(); }
  std::string base() const { return srv.url() + "/updates"; }
  // The full manifest URL; every error text below begins with it.
  std::string url() const { return srv.url() + kPath; }

  TestServer srv;
};

TEST_F(FetchTest, DecodesTheManifest) {
  Reply r;
  // The body is gzipped on the wire, so this also checks that Fetch decodes it. srv.paths shows
  // exactly one request was made.
  r.body = R"({"version":"v27-abcdef0","files":[{"path":"client.exe","sha256":"AB","size":3}]})";
  r.gzip = true;
  srv.route(kPath, r);
  Result<Manifest> m = Fetch(base());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "v27-abcdef0");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "client.exe");
  EXPECT_EQ(m->Files[0].SHA256, "AB");
  EXPECT_EQ(m->Files[0].Size, 3);
  EXPECT_EQ(srv.paths(), std::vector<std::string>{kPath});
}

// The base is not normalised: a trailing slash gives "/updates//windows-amd64/...", and that exact
// path must be requested.
TEST_F(FetchTest, BaseIsUsedVerbatim) {
  srv.serve("/updates//windows-amd64/manifest.json", R"({"version":"v"})");
  Result<Manifest> m = Fetch(base() + "/");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(srv.paths(), std::vector<std::string>{"/updates//windows-amd64/manifest.json"});
}

// Even 2xx codes other than 200 fail. The error carries the code and the server's own reason
// phrase, e.g. "URL: 404 Gone Fishing".
TEST_F(FetchTest, AnyStatusButTwoHundredFails) {
  const std::pair<int, const char*> cases[] = {{201, "Created"},         {204, "No Content"},
                                               {206, "Partial Content"}, {304, "Not Modified"},
                                               {404, "Gone Fishing"},    {503, "Back Soon"}};
  for (auto [code, reason] : cases) {
    // 204 and 304 are sent without a body, as those statuses require.
    srv.status(kPath, code, reason, code == 204 || code == 304 ? "" : R"({"version":"v"})");
    Result<Manifest> m = Fetch(base());
    ASSERT_FALSE(m) << code;
    EXPECT_EQ(m.error().text(), url() + ": " + std::to_string(code) + " " + reason);
  }
}

// An empty string, a missing key, a null version and a JSON null body all end as the same "empty
// version" error.
TEST_F(FetchTest, EmptyVersionFails) {
  for (const char* body : {R"({"version":""})", R"({"files":[]})", R"({"version":null})", "null"}) {
    srv.serve(kPath, body);
    Result<Manifest> m = Fetch(base());
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().text(), url() + ": empty version") << body;
  }
}

// The error text adds the URL in front, while cause() keeps the decoder's text unchanged.
TEST_F(FetchTest, DecodeFailuresNameTheUrlAndKeepTheCause) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot decode array into manifest"},
      {R"({"version":"v")" + std::string(kManifestCap, ' ') + "}", "unexpected end of JSON input"},
  };
  for (const auto& [body, cause] : cases) {
    srv.serve(kPath, body);
    Result<Manifest> m = Fetch(base());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), url() + ": " + cause);
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->text(), cause);
  }
}

// The server never stops sending, so only the cap ends the read; the cut body then fails like
// truncated JSON.
TEST_F(FetchTest, EndlessManifestIsCutAtTheCap) {
  Reply endless;
  endless.endless = true;
  endless.fill = ' ';  // whitespace before a value that never comes
  endless.chunkSize = 64 * 1024;
  srv.route(kPath, endless);
  Result<Manifest> m = Fetch(base());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), url() + ": unexpected end of JSON input");
}

TEST_F(FetchTest, BrokenBodiesFailWithTheReadError) {
  Reply cut;
  cut.body = R"({"version":"v","files":[)" + std::string(10000, ' ') + "]}";
  cut.cutAfter = 5000;
  srv.route(kPath, cut);
  Result<Manifest> m = Fetch(base());
  ASSERT_FALSE(m);
  // The prefix is 24 bytes, so the body is 24 + 10000 + 2 = 10026 bytes; after 5000 are sent, 5026
  // remain.
  EXPECT_EQ(m.error().text(), url() + ": transfer closed with " +
                                  std::to_string(cut.body.size() - 5000) +
                                  " bytes remaining to read");

  Reply slow;
  slow.body = R"({"version":"v","files":[)" + std::string(100000, ' ') + "]}";
  slow.pause = 50ms;  // about 5 s in all
  srv.route(kPath, slow);
  http::HttpClient shortClient(1s);
  // A client with a 1 s limit runs out while the body is still arriving, so the error names the
  // body phase.
  Result<Manifest> timedOut = Updater({.manifestClient = &shortClient}).Fetch(base());
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), url() + ": timeout after 1s while reading the body");
}

TEST_F(FetchTest, ReturnsAtTheEndOfTheFirstValue) {
  // The body says it has 200 bytes, sends a whole manifest (and a few bytes after it) and then
  // stalls for half a minute. The fetch, with a limit longer than the stall, must return the
  // manifest while the server still holds the connection.
  const std::string manifest = R"({"version":"v9","files":[]})";
  // Each case has the whole manifest first: alone, with a newline, or followed by the start of a
  // second value that must be ignored.
  const std::string cases[] = {manifest, manifest + "\n", manifest + " {\"version\""};
  for (const std::string& sent : cases) {
    Reply r;
    r.raw = {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + sent}};
    r.holdOpen = 30s;
    srv.route(kPath, r);
    http::HttpClient patient(120s);
    Result<Manifest> m = Updater({.manifestClient = &patient}).Fetch(base());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Version, "v9");
    // Zero finished raw replies means the server was still holding the connection when Fetch
    // returned.
    EXPECT_EQ(srv.rawFinished(), 0);
  }
}

// SyncDir fetches the one blob after the manifest. connections() == 1 shows that the manifest's
// connection was reused for it, so the fetch must read through the final chunk.
TEST_F(FetchTest, TheBlobsFollowOnTheManifestsConnection) {
  // A gzipped manifest whose chunked body ends a moment after its content, as it does from a
  // server a few round trips away: the connection must still carry the blobs that follow.
  const std::string blob = "blob content";
  Reply r;
  r.body = R"({"version":"v3","files":[{"path":"a.txt","sha256":")" + testing::sha256Hex(blob) +
           R"(","size":12}]})";
  r.gzip = true;
  r.chunked = true;
  r.chunkSize = 64 * 1024;  // the content in one chunk, then the last chunk
  r.pause = 20ms;
  srv.route(kPath, r);
  srv.serve("/updates/windows-amd64/blobs/" + testing::sha256Hex(blob), blob);
  Result<Manifest> m = Fetch(base());
  ASSERT_TRUE(m) << m.error().text();
  korvel::testing::TempDir dir;
  SyncResult sync = SyncDir(*m, base(), dir.path(), nullptr);
  ASSERT_TRUE(sync.ok()) << sync.error->text();
  EXPECT_EQ(sync.changed, 1);
  EXPECT_EQ(srv.paths().size(), 2u);
  EXPECT_EQ(srv.connections(), 1);
}

// A server that is made and destroyed leaves a port with nothing listening. Only the prefix is
// checked, since the system's text for the refusal varies.
TEST_F(FetchTest, NoServerGivesTheClientsError) {
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(deadPort) + "/updates";
  Result<Manifest> m = Fetch(base);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with("Get \"" + base + "/windows-amd64/manifest.json\": "))
      << m.error().text();

  // Two ports in the authority make the URL unparsable, so it fails with "parse" before any
  // connection is tried.
  Result<Manifest> p = Fetch("http://a:1:7979/updates");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with(
      "parse \"http://a:1:7979/updates/windows-amd64/manifest.json\": "))
      << p.error().text();
}

}  // namespace
}  // namespace korvel::update
