/*
 * Turns the proxy environment variables into a decision for one request. fromEnvironment reads the
 * three settings. proxyFor picks the http or https setting by the target's scheme and returns none
 * when that setting is empty or bypassProxy exempts the target; otherwise it parses the setting
 * into an address with an explicit port plus decoded credentials. bypassProxy splits NO_PROXY at
 * commas and hands each trimmed, lower-cased entry to entryMatches, which strips a port and then
 * tries, in order, a CIDR network, an exact address and a domain suffix.
 */
#include "http/proxy.h"

#include <array>
#include <cstdint>

#include "platform/env.h"

namespace korvel::http {
namespace {

// The upper-case name wins; the lower-case one is read only when the upper is unset or empty, and
// the result is "" when neither has a value.
std::string setting(std::string_view upper, std::string_view lower) {
  auto v = platform::getEnv(upper);
  if (!v || v->empty()) v = platform::getEnv(lower);
  return v.value_or("");
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string lower(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  std::uint32_t ip = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    ip = ip << 8 | v;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (parts != 4 || s.find('.') != std::string_view::npos) return std::nullopt;
  return ip;
}

bool isIpLiteral(const url::Url& u) { return u.ipv6 || parseIPv4(u.host).has_value(); }

// One NO_PROXY entry, already trimmed, lower-cased and not empty.
bool entryMatches(std::string e, const url::Url& u, const std::string& host) {
  if (e == "*") return true;
  // "host:port", "[v6]:port"; an IPv6 address without brackets has more than one colon.
  std::size_t colon = e.rfind(':');
  // The last colon counts as a port separator only when it is the only colon, or when the entry is
  // bracketed and the colon follows the closing bracket. So "host:8080" and "[::1]:8080" lose
  // their port, while a bare "::1" keeps all its colons.
  if (colon != std::string::npos && (e.find(':') == colon || e.front() == '[') &&
      (e.front() != '[' || (colon > 0 && e[colon - 1] == ']'))) {
    // A port that differs from the target's makes the whole entry miss.
    if (e.substr(colon + 1) != std::to_string(u.port)) return false;
    e.resize(colon);
  }
  if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
  if (std::size_t slash = e.find('/'); slash != std::string::npos) {
    auto net = parseIPv4(e.substr(0, slash));
    auto ip = parseIPv4(host);
    const std::string bitsText = e.substr(slash + 1);
    if (!net || !ip || bitsText.empty() || bitsText.size() > 2 ||
        bitsText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int bits = std::stoi(bitsText);
    if (bits > 32) return false;
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (*net & mask) == (*ip & mask);
  }
  if (isIpLiteral(u)) return e == host;  // addresses match whole, never by suffix
  bool subOnly = false;
  // Only the star is dropped, so "*.example.com" becomes ".example.com" and is then handled as an
  // entry for subdomains only.
  if (e.starts_with("*.")) e.erase(0, 1);
  if (e.front() == '.') {
    subOnly = true;
    e.erase(0, 1);
  }
  if (e.empty()) return false;
  if (host == e) return !subOnly;
  // The dot before the suffix is required, so "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host.size() > e.size() && host.ends_with("." + e);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%5C" and the like decoded; a "%" not followed by two hex digits stays as written.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds check keeps both hex digits inside the string; a "%4" at the very end is copied
    // as written.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return {setting("HTTP_PROXY", "http_proxy"), setting("HTTPS_PROXY", "https_proxy"),
          setting("NO_PROXY", "no_proxy")};
}

bool bypassProxy(const url::Url& target, std::string_view noProxy) {
  const std::string host = lower(target.host);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string e = lower(trimmed(noProxy.substr(0, comma)));
    // Once no comma is left, the last entry is consumed by emptying the view, which ends the loop.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    // Empty entries, such as the one between two adjacent commas, are skipped.
    if (!e.empty() && entryMatches(std::move(e), target, host)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(const url::Url& target, const ProxySettings& settings) {
  const std::string& value = target.scheme == "https" ? settings.https : settings.http;
  if (value.empty() || bypassProxy(target, settings.noProxy)) return std::optional<Proxy>();
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto parsed = url::parseUrl(text);
  if (!parsed) return fail("invalid proxy address \"" + value + "\": " + parsed.error().text());
  if (parsed->scheme != "http")
    return fail("proxy scheme \"" + parsed->scheme + "\" is not supported");
  Proxy p;
  // The port always written out: libcurl would take 1080 for a proxy without one.
  p.address = "http://" + (parsed->ipv6 ? "[" + parsed->host + "]" : parsed->host) + ":" +
              std::to_string(parsed->port);
  // Credentials come from the raw text, not the parsed URL: the authority runs from after "://" up
  // to the first "/", "?" or "#".
  std::string_view auth = std::string_view(text).substr(text.find("://") + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last "@" splits userinfo from the host and the first colon splits user from password. So
  // "a@b:c@h" yields user "a@b" and password "c", and "u%40x:p@h" yields user "u@x" and password
  // "p".
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    std::size_t colon = info.find(':');
    p.user = percentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecoded(info.substr(colon + 1));
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace korvel::http
