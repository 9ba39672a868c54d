// Which proxy a request goes through: decided here, by our code, from the environment as the
// default transport of a program reads it, the same on both builds. libcurl only carries the
// decision out (a proxy or none); it never reads the environment itself, since it reads it
// differently (no upper-case HTTP_PROXY, port 1080 for a proxy without one, its own NO_PROXY
// rules).
//
// Rules:
// - An http request uses HTTP_PROXY (else http_proxy), an https request HTTPS_PROXY (else
//   https_proxy); an empty setting means none. A setting without a scheme is an http:// one; only
//   http proxies are spoken to. A proxy without a port is at port 80, its scheme's default.
// - User and password in the setting are percent-decoded and sent as Basic authorization; "user@"
//   alone is that user with an empty password.
// - NO_PROXY (else no_proxy) lists exceptions, separated by commas, blanks around an entry
//   ignored: "*" (anywhere in the list) exempts every host; an IPv4 network "a.b.c.d/n" exempts
//   the addresses in it; an IP address exempts that address only; a name exempts itself and the
//   names under it ("example.com" and "a.example.com"; ".example.com" and "*.example.com" only
//   the names under it). An entry may end in ":port", which narrows it to that port. Names never
//   match an IP address by suffix: "0.0.1" exempts no address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace korvel::http {

// The proxy settings of the environment, read once per request.
struct ProxySettings {
  std::string http;
  std::string https;
  std::string noProxy;

  static ProxySettings fromEnvironment();
};

struct Proxy {
  std::string address;  // "http://host:port"
  std::optional<std::string> user;  // decoded; when present, Basic authorization is sent
  std::string password;              // decoded
};

// The proxy for a request to `target`, nothing for a direct one. Fails on a setting that does
// not parse ("invalid proxy address \"...\": cause") or names another scheme than http ("proxy
// scheme \"socks5\" is not supported").
Result<std::optional<Proxy>> proxyFor(const url::Url& target, const ProxySettings& settings);

// Whether NO_PROXY exempts `target`.
bool bypassProxy(const url::Url& target, std::string_view noProxy);

}  // namespace korvel::http
