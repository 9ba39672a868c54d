// URL parsing and reference resolution of the HTTP clients. Input: a URL,
// optionally followed by a NUL and a reference (a Location value) to resolve
// against it. Properties:
// - a parsed URL is canonical in text(): no control characters or spaces, a
// lower-case scheme of
//   the URL grammar, a path that starts with "/", a port in range; text()
//   parses again to the same URL, and resolving text() against the URL gives
//   text() again when its path has no dot segments;
// - a reference without a scheme or "//" resolves to a URL of the same origin,
// and one with a
//   path to a path without "." or ".." segments.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A scheme ("letter *(letter / digit / + / - / .)") followed by ":" at the
// start of the text.
bool hasScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0]))
    return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':')
      return true;
    if (!isAlpha(s[i]) && !isDigit(s[i]) && s[i] != '+' && s[i] != '-' &&
        s[i] != '.')
      return false;
  }
  return false;
}

bool hasDotSegment(std::string_view path) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg == "." || seg == "..")
      return true;
    if (slash == std::string_view::npos)
      return false;
    path.remove_prefix(slash + 1);
  }
}

bool same(const url::Url &a, const url::Url &b) {
  return a.scheme == b.scheme && a.host == b.host && a.ipv6 == b.ipv6 &&
         a.port == b.port && a.path == b.path && a.query == b.query &&
         a.hasQuery == b.hasQuery;
}

std::string shown(const url::Url &u) {
  return "scheme \"" + printable(u.scheme) + "\" host \"" + printable(u.host) +
         "\"" + (u.ipv6 ? " (v6)" : "") + " port " + std::to_string(u.port) +
         " path \"" + printable(u.path) + "\" query " +
         (u.hasQuery ? "\"" + printable(u.query) + "\"" : "-");
}

void checkUrl(std::string_view s, const url::Url &u) {
  const std::string t = u.text();
  // The text of a failure, made only when a check fails.
  const auto detail = [&] {
    return printable(s) + "\n-> " + shown(u) + "\ntext " + printable(t);
  };
  for (char c : t)
    check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F,
          "text() has no controls or spaces",
          detail);
  check(!u.scheme.empty() && isAlpha(u.scheme[0]) && hasScheme(u.scheme + ":"),
        "the scheme is of the URL grammar",
        detail);
  for (char c : u.scheme)
    check(!(c >= 'A' && c <= 'Z'), "the scheme is lower case",
          detail);
  check(u.path.starts_with("/"), "the path starts with /",
        detail);
  check(u.hasQuery || u.query.empty(), "a query only after ?",
        detail);
  const Result<url::Url> again = url::parseUrl(t);
  check(again.has_value(), "text() parses again", [&] {
    return std::string(detail() + "\n" + (again ? "" : again.error().text()));
  });
  check(same(u, *again) && again->text() == t, "text() parses to the same URL",
        [&] { return std::string(detail() + "\nagain " + shown(*again)); });
  if (!hasDotSegment(u.path))
    check(url::resolveReference(u, t) == t, "a URL resolves to itself",
          detail);
}

void checkReference(const url::Url &base, std::string_view ref) {
  const std::string r = url::resolveReference(base, ref);
  const std::string_view plain = ref.substr(0, ref.find('#'));
  if (hasScheme(plain) || plain.starts_with("//"))
    return;
  const Result<url::Url> u = url::parseUrl(r);
  if (!u)
    return; // the reference brought characters that no URL may hold
  const auto detail = [&] {
    return "base " + printable(base.text()) + "\nref " + printable(ref) +
           "\n-> " + printable(r);
  };
  check(u->origin() == base.origin(), "a relative reference keeps the origin",
        detail);
  if (!plain.substr(0, plain.find('?')).empty())
    check(!hasDotSegment(u->path), "a resolved path has no dot segments",
          detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view text = in.substr(0, nul);
  const Result<url::Url> u = url::parseUrl(text);
  if (!u)
    return 0;
  checkUrl(text, *u);
  if (nul != std::string_view::npos)
    checkReference(*u, in.substr(nul + 1));
  return 0;
}
