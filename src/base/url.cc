/*
 * Splits absolute URLs into a Url and builds request text back from one. parseUrl checks the whole
 * text for controls and spaces, drops the fragment and reads the scheme. It then hands the
 * authority to parseAuthority, which fills host, ipv6 and port, and splits what follows into path
 * and query. Url's accessors build on one another: text is origin plus target, and origin is the
 * scheme plus authority. resolveReference turns a redirect reference into a string against a
 * parsed base, using removeDots on merged paths.
 */
#include "base/url.h"

#include <vector>

namespace korvel::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// The length of the scheme at the start of text (the part before ':'), 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

// An IPv4 address in dotted-decimal form: four numbers 0..255 without leading zeros.
bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    // The loop above reads at most three digits, so value stays below 1000 before the 255 check; a
    // leading zero is refused in "01" but not in "0".
    if (i == start || value > 255 || (i - start > 1 && s[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// An IPv6 address as RFC 4291 writes it: eight groups of 1-4 hex digits, one "::" for a run of
// zero groups, an IPv4 address for the last two groups. No zone identifier.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && isHex(s[i]) && i - start < 4) ++i;
    // A '.' after hex digits means the rest, from this group's start, is a dotted IPv4 address; it
    // must run to the end and counts as two groups.
    if (i < s.size() && s[i] == '.') {  // embedded IPv4 address: the last two groups
      if (!isIPv4(s.substr(start))) return false;
      groups += 2;
      break;
    }
    if (i == start) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single ':'
    }
  }
  // With "::" fewer than eight groups are needed, as in "1::2" with two; without it there must be
  // exactly eight.
  return gap ? groups < 8 : groups == 8;
}

bool isHostChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Parses the authority (between "//" and the path) into u.
Status parseAuthority(std::string_view auth, Url& u) {
  // The last '@' ends the userinfo, which is dropped, so an '@' inside the userinfo is not taken
  // as part of the host.
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view portText;
  bool hasPort = false;
  if (auth.starts_with("[")) {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view v6 = auth.substr(1, close - 1);
    if (!isIPv6(v6)) return fail("invalid IPv6 address \"" + std::string(v6) + "\" in host");
    u.host = std::string(v6);
    u.ipv6 = true;
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return fail("invalid port \"" + std::string(rest) + "\" after host");
      }
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    // Without brackets the first ':' ends the host, so "h:80:80" leaves "80:80" to fail as a port.
    std::size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = auth.substr(colon + 1);
      hasPort = true;
    }
    if (u.host.empty()) return fail("missing host");
    for (char c : u.host) {
      if (!isHostChar(c)) {
        return fail(std::string("invalid character \"") + c + "\" in host name");
      }
    }
  }
  // The default applies when no port was written or an empty one was, as in "h:".
  u.port = defaultPort(u.scheme);
  if (hasPort && !portText.empty()) {
    unsigned long value = 0;
    // At most five digits keep value within range before the 65535 check; any non-digit clears ok.
    bool ok = portText.size() <= 5;
    for (char c : portText) {
      if (!isDigit(c)) ok = false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535) {
      return fail("invalid port \":" + std::string(portText) + "\" after host");
    }
    u.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Removes "." and ".." segments from an absolute path (RFC 3986 section 5.2.4).
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t i = 1;
  // The <= lets a path ending in '/' yield a last empty segment, which keeps the trailing slash:
  // "/a/b/../c" gives "/a/c", and "/a/" stays "/a/".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // A last "." or ".." names a directory, so the result ends with '/': "/a/b/.." gives "/a/".
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      // ".." at the root pops nothing, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (std::string_view s : out) {
    r += '/';
    r += s;
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

}  // namespace

std::string Url::target() const { return hasQuery ? path + "?" + query : path; }

std::string Url::authority() const {
  std::string a;
  if (ipv6) {
    a.append(1, '[').append(host).append(1, ']');
  } else {
    a = host;
  }
  if (port != defaultPort(scheme)) a.append(1, ':').append(std::to_string(port));
  return a;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

std::string Url::text() const { return origin() + target(); }

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Checked before the fragment is cut, so a control character or space anywhere in the text
    // fails the parse.
    if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
    if (b == ' ') return fail("invalid space in URL");
  }
  text = text.substr(0, text.find('#'));
  std::size_t schemeLen = schemeLength(text);
  if (schemeLen == 0) return fail("missing protocol scheme");
  Url u;
  for (char c : text.substr(0, schemeLen)) u.scheme += lower(c);
  std::string_view rest = text.substr(schemeLen + 1);
  if (!rest.starts_with("//")) return fail("missing \"//\" after the scheme");
  rest.remove_prefix(2);
  std::size_t authEnd = rest.find_first_of("/?");
  if (Status s = parseAuthority(rest.substr(0, authEnd), u); !s) return fail(s.error());
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  std::size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (u.path.empty()) u.path.push_back('/');
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

std::string resolveReference(const Url& base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  if (schemeLength(ref) > 0) return std::string(ref);
  // A network-path reference keeps only the base scheme.
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  std::size_t q = ref.find('?');
  std::string_view refPath = ref.substr(0, q);
  std::string query = q == std::string_view::npos ? "" : std::string(ref.substr(q));
  if (refPath.empty()) {
    // An empty reference keeps the base query, while "?y" replaces it: base path "/p?x" with "?y"
    // gives the origin plus "/p?y".
    return base.origin() + base.path +
           (q == std::string_view::npos && base.hasQuery ? "?" + base.query : query);
  }
  if (refPath.starts_with("/")) return base.origin() + removeDots(refPath) + query;
  // Everything after the base path's last '/' is dropped: base "/a/b" and reference "c" merge to
  // "/a/c".
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  return base.origin() + removeDots(dir + std::string(refPath)) + query;
}

}  // namespace korvel::url
