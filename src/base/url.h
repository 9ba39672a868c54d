// The one URL parser of the HTTP clients: both builds take an address apart here, so that they
// accept and refuse the same addresses and send the same request line.
//
// Accepted form (absolute URLs only):
//   scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
//   scheme   letter, then letters, digits, "+", "-", "."; compared without regard to case
//   host     a name or IPv4 address of letters, digits, "-", ".", "_", "~"; or "[" IPv6 "]"
//   port     decimal digits, 0..65535; may be empty (the scheme's default)
// Anywhere in the text: no control characters and no spaces. Userinfo is taken apart but never
// used. The fragment never reaches the server. Any scheme parses; which schemes a client speaks
// is the client's business (http and https have default ports 80 and 443, any other 0).
//
// Pure functions over text, no I/O: safe to feed arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::url {

struct Url {
  std::string scheme;      // lower case: "http", "https", ...
  std::string host;        // as written, without the brackets of an IPv6 address
  bool ipv6 = false;       // host was written in brackets
  std::uint16_t port = 0;  // as written, else the scheme's default
  std::string path;        // as written, "/" when empty; starts with "/"
  std::string query;       // after "?", without it; empty when there is none
  bool hasQuery = false;   // a "?" was present (even with an empty query)

  // What goes on the request line: path, then "?" and the query when one was written.
  std::string target() const;
  // "host" or "[v6]", then ":port" unless the port is the scheme's default: the Host header.
  std::string authority() const;
  // scheme "://" authority: the URL without path, query and fragment.
  std::string origin() const;
  // origin() + target(): the address in the one form the HTTP client sends (no userinfo, no
  // fragment, default port left out).
  std::string text() const;
};

// Parses an absolute URL. The error is the bare cause ("missing ']' in host", "invalid port
// \":80:80\" after host", ...); callers put `parse "URL": ` in front.
Result<Url> parseUrl(std::string_view text);

// The absolute URL that a reference (a Location header's value) names relative to `base`,
// by the rules of RFC 3986 section 5.2: a reference with a scheme stands alone, "//" keeps
// the scheme, "/" keeps the origin, "?" keeps the path, anything else is merged with the base
// path's directory; dot segments are removed; the fragment of the reference is dropped.
std::string resolveReference(const Url& base, std::string_view ref);

}  // namespace korvel::url
