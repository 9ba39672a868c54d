// The Windows HTTP client against tests/windows/server.py on a loopback address (KORVEL_TEST_HTTP).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "http/client.h"
#include "test_util.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using wintest::ScopedEnv;

std::string server() {
  const char* url = std::getenv("KORVEL_TEST_HTTP");
  return url ? url : "";
}

#define NEED_SERVER() \
  if (server().empty()) GTEST_SKIP() << "run through tests/windows/server.py"

// The whole body, or the error text prefixed with "error: ".
std::string readAll(HttpResponse& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return out + "error: " + n.error().text();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string getBody(HttpClient& c, const std::string& url) {
  auto r = c.get(url);
  if (!r) return "get error: " + r.error().text();
  return std::to_string((*r)->status()) + " " + readAll(**r);
}

TEST(Win32Http, StatusTextIsCodeAndReasonAsSent) {
  NEED_SERVER();
  HttpClient c(10s);
  auto ok = c.get(server() + "/t/hello");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->status(), 200);
  EXPECT_EQ((*ok)->statusText(), "200 OK");
  EXPECT_EQ(readAll(**ok), "hello world");
  for (auto [code, reason] :
       {std::pair{404, "Gone Fishing"}, {201, "Created"}, {304, "Not Modified"}, {299, ""}}) {
    std::string plus(reason);  // the server turns "+" into a space
    std::replace(plus.begin(), plus.end(), ' ', '+');
    auto r = c.get(server() + "/t/status/" + std::to_string(code) + "/" + plus);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->status(), code);
    EXPECT_EQ((*r)->statusText(), std::to_string(code) + " " + reason);
  }
}

TEST(Win32Http, SendsOnlyTheDefaultsAndOffersGzip) {
  NEED_SERVER();
  HttpClient c(10s);
  std::string headers = getBody(c, server() + "/t/headers");
  EXPECT_NE(headers.find("Accept-Encoding: gzip\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("User-Agent: "), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Cookie"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Referer"), std::string::npos) << headers;
}

TEST(Win32Http, GzipBodiesAreDecoded) {
  NEED_SERVER();
  HttpClient c(10s);
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "line " + std::to_string(i) + " of the unpacked text\n";
  EXPECT_EQ(getBody(c, server() + "/t/gzip"), "200 " + want);
  std::string bad = getBody(c, server() + "/t/badgzip");
  EXPECT_TRUE(bad.starts_with("200 error: gzip: ")) << bad;
}

TEST(Win32Http, FollowsTenRedirectsButNotEleven) {
  NEED_SERVER();
  HttpClient c(10s);
  EXPECT_EQ(getBody(c, server() + "/t/redirect/10"), "200 landed");
  EXPECT_EQ(getBody(c, server() + "/t/relative"), "200 hello world");
  const std::string url = server() + "/t/redirect/11";
  EXPECT_EQ(getBody(c, url), "get error: Get \"" + url + "\": stopped after 10 redirects");
}

TEST(Win32Http, BodiesCutShortFail) {
  NEED_SERVER();
  HttpClient c(10s);
  std::string cut = getBody(c, server() + "/t/cut");
  EXPECT_TRUE(cut.starts_with("200 0123456789error: ")) << cut;
}

TEST(Win32Http, TheLimitCoversTheWholeExchange) {
  NEED_SERVER();
  HttpClient c(1s);
  const std::string stall = server() + "/t/stall";
  std::string headersLate = getBody(c, stall);
  EXPECT_TRUE(headersLate.starts_with("get error: Get \"" + stall + "\": ")) << headersLate;
  EXPECT_NE(headersLate.find("timeout"), std::string::npos) << headersLate;
  // Every byte of the slow body comes well within any per-read timeout; only the limit on the
  // whole exchange stops it.
  std::string slow = getBody(c, server() + "/t/slow");
  EXPECT_TRUE(slow.starts_with("200 x")) << slow;
  EXPECT_NE(slow.find("error: timeout"), std::string::npos) << slow;
}

TEST(Win32Http, FailuresBeforeAResponseNameTheUrl) {
  NEED_SERVER();
  HttpClient c(10s);
  const std::string host = server().substr(0, server().rfind(':'));
  const std::string refused = host + ":1/updates/windows-amd64/manifest.json";
  std::string e = getBody(c, refused);
  EXPECT_TRUE(e.starts_with("get error: Get \"" + refused + "\": ")) << e;
  EXPECT_EQ(getBody(c, "ftp://127.0.0.1/x"),
            "get error: Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  for (std::string bad : {"http://bad host:7979/updates", "notaurl"}) {
    std::string p = getBody(c, bad);
    EXPECT_TRUE(p.starts_with("get error: parse \"" + bad + "\": ")) << p;
  }
}

std::string raw(const std::string& name) { return server() + "/t/raw/" + name; }

// How many raw replies of that name the server has held to their end (asked on a new request).
std::string rawDone(const std::string& name) {
  HttpClient c(10s);
  return getBody(c, server() + "/t/rawdone/" + name);
}

TEST(Win32Http, StatusLinesAndInterimReplies) {
  NEED_SERVER();
  HttpClient c(10s);
  const std::tuple<const char*, int, std::string> cases[] = {
      {"noreason", 404, "404"},
      {"emptyreason", 404, "404 "},
      {"highbytes", 299, "299 Caf\xc3\xa9 \xff\x80!"},
      {"early", 200, "200 OK"},
  };
  for (const auto& [name, code, text] : cases) {
    auto r = c.get(raw(name));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ((*r)->status(), code) << name;
    EXPECT_EQ((*r)->statusText(), text) << name;
  }
  EXPECT_EQ(getBody(c, raw("early")), "200 final");
}

TEST(Win32Http, OnlyTheFiveRedirectCodesAreFollowed) {
  NEED_SERVER();
  HttpClient c(10s);
  EXPECT_EQ(getBody(c, raw("r300")), "300 ");
  EXPECT_EQ(getBody(c, raw("r305")), "305 ");
}

TEST(Win32Http, RedirectsTravelOnTheKeptConnection) {
  NEED_SERVER();
  HttpClient c(10s);
  auto connections = [&] { return getBody(c, server() + "/t/connections"); };
  std::string before = connections();
  EXPECT_EQ(getBody(c, server() + "/t/redirect/5"), "200 landed");
  EXPECT_EQ(connections(), before);
}

TEST(Win32Http, ChunkedGzipAndOtherCodings) {
  NEED_SERVER();
  HttpClient c(10s);
  EXPECT_EQ(getBody(c, raw("chunked")), "200 hello world");
  EXPECT_EQ(getBody(c, raw("gzip2")), "200 first second");
  EXPECT_EQ(getBody(c, raw("deflate")), "200 raw bytes");
}

TEST(Win32Http, BodiesEndingBeforeTheirFramingOrCodingFail) {
  NEED_SERVER();
  HttpClient c(10s);
  std::string chunkCut = getBody(c, raw("chunkcut"));
  EXPECT_TRUE(chunkCut.starts_with("200 helloerror: ")) << chunkCut;
  std::string gzipCut = getBody(c, raw("gzipcut"));
  EXPECT_TRUE(gzipCut.starts_with("200 ") && gzipCut.ends_with("error: gzip: unexpected EOF"))
      << gzipCut;
}

TEST(Win32Http, HeaderSectionIsBoundedAndTimed) {
  NEED_SERVER();
  HttpClient c(10s);
  EXPECT_EQ(getBody(c, raw("fitheaders")), "200 fits");
  const std::string big = raw("bigheaders");
  EXPECT_EQ(getBody(c, big),
            "get error: Get \"" + big + "\": response headers exceed 102400 bytes");
  // Header bytes trickle in for half a minute; the 1 s limit ends the exchange long before.
  HttpClient quick(1s);
  const std::string trickle = raw("trickle");
  std::string e = getBody(quick, trickle);
  EXPECT_EQ(e, "get error: Get \"" + trickle + "\": timeout after 1s");
  EXPECT_EQ(rawDone("trickle"), "200 0");
}

TEST(Win32Http, ReadReturnsWhatHasArrivedWithoutWaitingForMore) {
  NEED_SERVER();
  // The body announces 200 bytes, sends a whole manifest and stalls for 30 s: a read hands over
  // what is there at once, which is all the manifest decoder needs.
  HttpClient patient(120s);
  auto r = patient.get(raw("stallafter"));
  ASSERT_TRUE(r) << r.error().text();
  char buf[1000];
  auto n = (*r)->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), R"({"version":"v9","files":[]})");
  EXPECT_EQ(rawDone("stallafter"), "200 0");
}

TEST(Win32Http, OneUrlParserRefusesWhatEitherBuildRefuses) {
  HttpClient c(10s);
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7979:7979/updates/windows-amd64/manifest.json",
       "invalid port \":7979:7979\" after host"},
      {"http://[::1/updates/windows-amd64/manifest.json", "missing ']' in host"},
  };
  for (const auto& [url, cause] : cases) {
    EXPECT_EQ(getBody(c, url), "get error: parse \"" + url + "\": " + cause);
  }
}

// The slow resolver of the Linux build's tests (tests/support/slow_resolver.cc), preloaded into
// Wine by scripts/test-windows: its lookup of this name waits until the test releases it.
// KORVEL_SLOW_RESOLVER names its control directory, as a path of the host.
constexpr char kSlowName[] = "slow.korvel.test";

std::string slowResolverFile(const std::string& name) {
  const char* dir = std::getenv("KORVEL_SLOW_RESOLVER");
  std::string path = "Z:" + std::string(dir ? dir : "") + "/" + name;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool slowResolverHas(const std::string& name) {
  return GetFileAttributesA(slowResolverFile(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A lookup that outlasts the time limit ends with it, while the resolver still holds it; its
// answer, when it comes, is dropped, and a lookup that answers within the limit gives its error.
TEST(Win32Http, ANameLookupLongerThanTheLimitIsNotWaitedFor) {
  if (std::getenv("KORVEL_SLOW_RESOLVER") == nullptr) {
    GTEST_SKIP() << "run with the slow resolver preloaded into Wine (scripts/test-windows)";
  }
  HttpClient c(1s);
  const std::string url = "http://" + std::string(kSlowName) + ":7979/x";
  EXPECT_EQ(getBody(c, url), "get error: Get \"" + url + "\": timeout after 1s");
  EXPECT_TRUE(slowResolverHas("started"));
  EXPECT_FALSE(slowResolverHas("answered")) << "the request waited for the resolver";

  std::ofstream(slowResolverFile("release")) << "";
  for (int i = 0; i < 3000 && !slowResolverHas("answered"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(slowResolverHas("answered"));
  // Released, the resolver answers at once that the name is unknown.
  std::string unknown = getBody(c, url);
  EXPECT_TRUE(unknown.starts_with("get error: Get \"" + url + "\": lookup " + kSlowName + ": "))
      << unknown;
}

TEST(Win32Http, ProxyFromTheEnvironmentWithNoProxyExceptions) {
  NEED_SERVER();
  HttpClient c(10s);
  ScopedEnv proxy("HTTP_PROXY", server());
  // The request line carries the absolute URL (Wine's WinHTTP adds the default port to it).
  auto viaProxy = [&] {
    std::string b = getBody(c, "http://korvel.invalid/x");
    return b.starts_with("200 via proxy http://korvel.invalid") && b.ends_with("/x");
  };
  EXPECT_TRUE(viaProxy());
  for (std::string except : {"korvel.invalid", ".invalid", "other, *", "invalid:80"}) {
    ScopedEnv no("NO_PROXY", except);
    std::string direct = getBody(c, "http://korvel.invalid/x");
    EXPECT_TRUE(direct.starts_with("get error: Get \"http://korvel.invalid/x\": "))
        << except << ": " << direct;
  }
  ScopedEnv no("NO_PROXY", "other.invalid,korvel.invalid:81");
  EXPECT_TRUE(viaProxy());
}

}  // namespace
}  // namespace korvel::platform
