// The URL parser both HTTP clients share: what it takes apart, what it refuses, and how a
// Location header resolves against the URL it came from.
#include "base/url.h"

#include <gtest/gtest.h>

namespace korvel::url {
namespace {

// For each accepted URL: the host without brackets, the port from the URL or the scheme's default
// (80 for http, 443 for https), the target as path and query without the fragment, and text() as
// the normalized form.
TEST(ParseUrl, AcceptedAddresses) {
  struct Case {
    const char* in;
    const char* host;
    int port;
    const char* target;
    const char* text;
  };
  // text() lowercases the scheme, drops a default or empty port and any user info, writes "/" for
  // an empty path, and keeps the host's case and raw non-ASCII bytes in the path.
  const Case cases[] = {
      {"http://127.0.0.1:7979/updates/windows-amd64/manifest.json", "127.0.0.1", 7979,
       "/updates/windows-amd64/manifest.json",
       "http://127.0.0.1:7979/updates/windows-amd64/manifest.json"},
      {"http://example.test", "example.test", 80, "/", "http://example.test/"},
      {"HTTP://Example.test:80/a?b=c#frag", "Example.test", 80, "/a?b=c",
       "http://Example.test/a?b=c"},
      {"https://h/x", "h", 443, "/x", "https://h/x"},
      {"http://[::1]:7979/u", "::1", 7979, "/u", "http://[::1]:7979/u"},
      {"http://[2001:db8::7:127.0.0.1]/", "2001:db8::7:127.0.0.1", 80, "/",
       "http://[2001:db8::7:127.0.0.1]/"},
      {"http://user:pw@h:8080//double//slash", "h", 8080, "//double//slash",
       "http://h:8080//double//slash"},
      {"http://h:/x", "h", 80, "/x", "http://h/x"},
      {"http://h?q", "h", 80, "/?q", "http://h/?q"},
      {"http://h/\xc3\xa9", "h", 80, "/\xc3\xa9", "http://h/\xc3\xa9"},
  };
  for (const Case& c : cases) {
    Result<Url> u = parseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target(), c.target) << c.in;
    EXPECT_EQ(u->text(), c.text) << c.in;
  }
}

// Each refusal's error text names the cause and quotes the offending part: a port outside 0 to
// 65535 or not made of digits, an empty host, a space or control character anywhere, a "%" or
// non-ASCII byte in a host name, no scheme, or no "//" after it.
TEST(ParseUrl, RefusedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:7979:7979/updates", "invalid port \":7979:7979\" after host"},
      {"http://[::1/updates", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[1::2::3]/", "invalid IPv6 address \"1::2::3\" in host"},
      {"http://[12345::]/", "invalid IPv6 address \"12345::\" in host"},
      {"http://h:65536/", "invalid port \":65536\" after host"},
      {"http://h:-1/", "invalid port \":-1\" after host"},
      {"http:///path", "missing host"},
      {"http://:80/", "missing host"},
      {"http://a b/", "invalid space in URL"},
      {"http://h/a b", "invalid space in URL"},
      {"http://h/\n", "invalid control character in URL"},
      {"http://h\x7f/", "invalid control character in URL"},
      {"http://h%41/", "invalid character \"%\" in host name"},
      {"http://h\xc3\xa9/", "invalid character \"\xc3\" in host name"},
      {"127.0.0.1:7979/updates", "missing protocol scheme"},
      {"/updates", "missing protocol scheme"},
      {"", "missing protocol scheme"},
      {"http:h/x", "missing \"//\" after the scheme"},
  };
  for (auto [in, cause] : cases) {
    Result<Url> u = parseUrl(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), cause) << in;
  }
}

// The parser puts no limit on schemes; with no default port known for ftp, port is 0.
TEST(ParseUrl, AnySchemeParses) {
  Result<Url> u = parseUrl("ftp://h/x");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "ftp");
  EXPECT_EQ(u->port, 0);
}

// The base URL has a query, so the cases show when it is kept: a query-only reference replaces it,
// an empty or fragment-only reference keeps the base as it is, and a path reference drops it.
TEST(ResolveReference, AgainstTheRequestUrl) {
  Result<Url> base = parseUrl("http://h:7979/updates/windows-amd64/manifest.json?v=1");
  ASSERT_TRUE(base);
  // Dot segments are removed, ".." above the root stops at "/", a fragment never appears in the
  // result, and "//other" keeps only the base's scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"http://other:1/x", "http://other:1/x"},
      {"//other/y", "http://other/y"},
      {"/abs/./p/../q", "http://h:7979/abs/q"},
      {"rel", "http://h:7979/updates/windows-amd64/rel"},
      {"../up/", "http://h:7979/updates/up/"},
      {"../../../../top", "http://h:7979/top"},
      {"?w=2", "http://h:7979/updates/windows-amd64/manifest.json?w=2"},
      {"", "http://h:7979/updates/windows-amd64/manifest.json?v=1"},
      {"#frag", "http://h:7979/updates/windows-amd64/manifest.json?v=1"},
      {"new#frag", "http://h:7979/updates/windows-amd64/new"},
      {".", "http://h:7979/updates/windows-amd64/"},
  };
  for (auto [ref, want] : cases) EXPECT_EQ(resolveReference(*base, ref), want) << ref;
}

}  // namespace
}  // namespace korvel::url
