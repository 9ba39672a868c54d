// The names of the certificate policy (http/tls_trust.h), which judge what a server's certificate
// says against the URL's host. Input: a dNSName pattern, a NUL, then a host. Properties:
// - ipAddressBytes accepts exactly what the C library's inet_pton accepts as an IPv4 or IPv6
//   address (an implementation of its own, so no copy of our grammar), with the same bytes;
// - dnsNameMatches: a pattern without "*" names a host only when both are equal but for ASCII
//   case and one trailing dot; a wildcard match leaves both with the same labels after the first,
//   at least two of them, and a first label of the host that is not empty; the verdict does not
//   change with the case of either side.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/tls_trust.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string raised(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view undotted(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::size_t labels(std::string_view s) {
  std::size_t n = 1;
  for (char c : s) n += c == '.';
  return n;
}

// What inet_pton makes of `host`: its bytes, or "" when it is no address.
std::string libcAddress(const std::string& host) {
  unsigned char buf[16];
  if (host.find('\0') != std::string::npos) return "";
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string pattern(in.substr(0, nul));
  const std::string host(nul == std::string_view::npos ? in : in.substr(nul + 1));

  const auto ours = http::ipAddressBytes(host);
  const std::string theirs = libcAddress(host);
  check(ours.value_or("") == theirs, "ipAddressBytes agrees with inet_pton",
        [&] { return host + " -> " + std::to_string(ours ? ours->size() : 0) + " bytes"; });

  const bool match = http::dnsNameMatches(pattern, host);
  check(match == http::dnsNameMatches(raised(pattern), lowered(host)) &&
            match == http::dnsNameMatches(lowered(pattern), raised(host)),
        "the verdict ignores ASCII case", [&] { return pattern + " ~ " + host; });
  const std::string_view p = undotted(pattern), h = undotted(host);
  if (pattern.find('*') == std::string::npos) {
    check(match == (!p.empty() && lowered(p) == lowered(h)), "a plain name matches when equal",
          [&] { return pattern + " ~ " + host; });
  } else if (match) {
    const std::size_t dot = h.find('.');
    check(p.starts_with("*.") && labels(p) == labels(h) && labels(p) >= 3 && dot != 0 &&
              dot != std::string_view::npos &&
              lowered(p.substr(2)) == lowered(h.substr(dot + 1)),
          "a wildcard stands for one whole leftmost label over two more",
          [&] { return pattern + " ~ " + host; });
  }
  return 0;
}
