// Which proxy a request goes through, decided from the settings alone (no network).
#include "http/proxy.h"

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

url::Url parsed(const std::string& text) {
  auto u = url::parseUrl(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(url::Url{});
}

TEST(NoProxy, WhichHostsGoDirect) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "http://anything.example/x", true},
      {"other.example, *", "http://anything.example/x", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://cdn.example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://example.com/", false},
      {".example.com", "http://cdn.example.com/", true},
      {"*.example.com", "http://cdn.example.com/", true},
      {"*.example.com", "http://example.com/", false},
      {"EXAMPLE.com", "http://Cdn.Example.COM/", true},
      {" a.test ,\tb.test ", "http://b.test/", true},
      {",,", "http://b.test/", false},
      {"", "http://b.test/", false},
      // A port narrows an entry to that port.
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:80", "http://example.com/", true},
      // Addresses match whole, or by network; a name never matches an address by its suffix.
      {"127.0.0.1", "http://127.0.0.1:7979/", true},
      {"127.0.0.1", "http://127.0.0.10/", false},
      {"0.0.1", "http://127.0.0.1/", false},
      {".0.1", "http://127.0.0.1/", false},
      {"127.0.0.0/8", "http://127.1.2.3/", true},
      {"127.0.0.0/8", "http://128.0.0.1/", false},
      {"127.0.0.1/32", "http://127.0.0.1/", true},
      {"10.0.0.0/x", "http://10.0.0.1/", false},
      {"127.0.0.1:7979", "http://127.0.0.1:7979/", true},
      {"127.0.0.1:7979", "http://127.0.0.1:80/", false},
      {"::1", "http://[::1]:7979/", true},
      {"[::1]", "http://[::1]:7979/", true},
      {"[::1]:7979", "http://[::1]:7979/", true},
      {"[::1]:80", "http://[::1]:7979/", false},
      {"localhost", "http://127.0.0.1/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bypassProxy(parsed(c.url), c.noProxy), c.direct)
        << "NO_PROXY=\"" << c.noProxy << "\" " << c.url;
}

TEST(ProxyFor, SettingsAsTheDefaultTransportReadsThem) {
  struct Case {
    const char* setting;
    const char* address;
    std::optional<std::string> user;
    std::string password;
  };
  const Case cases[] = {
      {"proxy.example", "http://proxy.example:80", std::nullopt, ""},
      {"http://proxy.example:3128/", "http://proxy.example:3128", std::nullopt, ""},
      {"http://[::1]:3128", "http://[::1]:3128", std::nullopt, ""},
      {"http://CORP%5Calice:p%40ss%3Aw0rd@proxy.example:3128", "http://proxy.example:3128",
       "CORP\\alice", "p@ss:w0rd"},
      {"http://alice@proxy.example", "http://proxy.example:80", "alice", ""},
      {"http://alice:@proxy.example", "http://proxy.example:80", "alice", ""},
      {"http://a%zz:b%@proxy.example", "http://proxy.example:80", "a%zz", "b%"},
  };
  const url::Url target = parsed("http://updates.example:7979/updates");
  for (const Case& c : cases) {
    auto p = proxyFor(target, ProxySettings{c.setting, "", ""});
    ASSERT_TRUE(p) << c.setting << ": " << p.error().text();
    ASSERT_TRUE(*p) << c.setting;
    EXPECT_EQ((*p)->address, c.address) << c.setting;
    EXPECT_EQ((*p)->user, c.user) << c.setting;
    EXPECT_EQ((*p)->password, c.password) << c.setting;
  }
}

TEST(ProxyFor, EachSchemeItsOwnSetting) {
  const ProxySettings settings{"http-proxy.example:1", "https-proxy.example:2", "direct.example"};
  auto address = [&](const char* url) -> std::string {
    auto p = proxyFor(parsed(url), settings);
    EXPECT_TRUE(p) << url;
    return p && *p ? (*p)->address : "direct";
  };
  EXPECT_EQ(address("http://a.example/"), "http://http-proxy.example:1");
  EXPECT_EQ(address("https://a.example/"), "http://https-proxy.example:2");
  EXPECT_EQ(address("https://direct.example/"), "direct");
  EXPECT_EQ(proxyFor(parsed("https://a.example/"), ProxySettings{"p.example", "", ""})->has_value(),
            false);

  auto refused = proxyFor(parsed("http://a.example/"), ProxySettings{"socks5://p:1", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "proxy scheme \"socks5\" is not supported");
}

}  // namespace
}  // namespace korvel::http
