// The pure rules of the certificate policy that both builds apply (tls_trust.h).
#include "http/tls_trust.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvel::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are folded; every other byte must match exactly, and the lengths must be
// equal.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Yields the four raw bytes of a dotted address. A part longer than three digits fails, because
// the next part then finds a digit where it needs a dot.
std::optional<std::string> ipv4Bytes(std::string_view s) {
  std::string out;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    // No leading zeros: "010" would read as octal to some and decimal to others.
    if (digits == 0 || value > 255 || (digits > 1 && s[0] == '0')) return std::nullopt;
    out.push_back(static_cast<char>(value));
    s.remove_prefix(digits);
  }
  // Anything after the fourth part, such as a fifth part, refuses the whole string.
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Groups of hex separated by ':' (a trailing IPv4 allowed when `tail`), into bytes.
std::optional<std::string> ipv6Groups(std::string_view s, bool tail) {
  std::string out;
  // An empty side of "::" yields no bytes, so in "::1" the part before the gap reads as nothing.
  if (s.empty()) return out;
  for (;;) {
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && tail && group.find('.') != std::string_view::npos) {
      auto v4 = ipv4Bytes(group);
      if (!v4) return std::nullopt;
      return out + *v4;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    // Each group of up to four hex digits becomes two bytes, high byte first.
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
    if (colon == std::string_view::npos) return out;
    s.remove_prefix(colon + 1);
  }
}

std::optional<std::string> ipv6Bytes(std::string_view s) {
  // Requiring a colon keeps host names and plain IPv4 addresses out.
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    auto all = ipv6Groups(s, true);
    if (!all || all->size() != 16) return std::nullopt;
    return all;
  }
  // A second "::" would make the length of the gap ambiguous, so it is refused.
  if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  auto head = ipv6Groups(s.substr(0, gap), false);
  auto rest = ipv6Groups(s.substr(gap + 2), true);
  // The "::" must stand for at least one zero group, so the two sides together may hold at most 14
  // bytes. The gap is filled with zeros: "1::2" gives 00 01, then twelve zero bytes, then 00 02.
  if (!head || !rest || head->size() + rest->size() > 14) return std::nullopt;
  return *head + std::string(16 - head->size() - rest->size(), '\0') + *rest;
}

// Whether the dNSName `name` is within the dNSName subtree `base` (RFC 5280 4.2.1.10).
bool dnsWithin(std::string_view name, std::string_view base) {
  name = withoutTrailingDot(name);
  base = withoutTrailingDot(base);
  // An empty base covers the whole DNS space.
  if (base.empty()) return true;
  if (base.front() == '.') {
    // A leading dot stays in the suffix comparison, so ".example.com" covers "a.example.com" but
    // not "example.com" itself.
    return name.size() > base.size() && equalNoCase(name.substr(name.size() - base.size()), base);
  }
  if (equalNoCase(name, base)) return true;
  // Otherwise the name must equal the base or end with it right after a dot: "a.example.com" is
  // under "example.com", "aexample.com" is not.
  return name.size() > base.size() + 1 && name[name.size() - base.size() - 1] == '.' &&
         equalNoCase(name.substr(name.size() - base.size()), base);
}

bool ipWithin(std::string_view address, const NameSubtree& subtree) {
  const std::string& base = subtree.base.value;
  // The lengths must agree, so a 4-byte address never matches a 16-byte subtree, and a mask of the
  // wrong length matches nothing.
  if (address.size() != base.size() || subtree.mask.size() != base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto m = static_cast<unsigned char>(subtree.mask[i]);
    if ((static_cast<unsigned char>(address[i]) & m) != (static_cast<unsigned char>(base[i]) & m))
      return false;
  }
  return true;
}

bool within(const CertName& name, const NameSubtree& subtree) {
  if (name.kind != subtree.base.kind) return false;
  return name.kind == CertName::kDns ? dnsWithin(name.value, subtree.base.value)
                                     : ipWithin(name.value, subtree);
}

}  // namespace

std::optional<std::string> ipAddressBytes(std::string_view host) {
  // IPv4 is tried first; a host that is neither form yields nullopt, and callers treat it as a
  // name.
  if (auto v4 = ipv4Bytes(host)) return v4;
  return ipv6Bytes(host);
}

bool dnsNameMatches(std::string_view pattern, std::string_view host) {
  pattern = withoutTrailingDot(pattern);
  host = withoutTrailingDot(host);
  if (pattern.empty() || host.empty()) return false;
  // Without a leading "*.", any star refuses the pattern; otherwise only an exact match, ignoring
  // case, counts.
  if (!pattern.starts_with("*.")) {
    return pattern.find('*') == std::string_view::npos && equalNoCase(pattern, host);
  }
  const std::string_view rest = pattern.substr(2);  // what the host's first label is followed by
  if (rest.find('*') != std::string_view::npos) return false;
  if (rest.find('.') == std::string_view::npos || rest.front() == '.' || rest.back() == '.')
    return false;  // "*.com", "*..com": fewer than two labels after the wildcard
  const std::size_t dot = host.find('.');
  // The host needs a dot and a first label that is not empty. The wildcard stands for exactly that
  // one label, so "*.example.com" matches "a.example.com" but not "a.b.example.com" or
  // "example.com".
  if (dot == 0 || dot == std::string_view::npos) return false;
  return equalNoCase(host.substr(dot + 1), rest);
}

bool certificateNamesHost(std::span<const CertName> names, std::string_view host) {
  // A host that is an address is compared only with iPAddress entries, as raw bytes, and never
  // with a dNSName that spells the same address.
  if (auto ip = ipAddressBytes(host)) {
    return std::any_of(names.begin(), names.end(), [&](const CertName& n) {
      return n.kind == CertName::kIp && n.value == *ip;
    });
  }
  return std::any_of(names.begin(), names.end(), [&](const CertName& n) {
    return n.kind == CertName::kDns && dnsNameMatches(n.value, host);
  });
}

bool namesWithinConstraints(std::span<const CertName> names,
                            std::span<const NameSubtree> permitted,
                            std::span<const NameSubtree> excluded) {
  for (const CertName& name : names) {
    // A name inside any excluded subtree of its kind is refused at once, whatever the permitted
    // list says.
    for (const NameSubtree& s : excluded)
      if (within(name, s)) return false;
    bool constrained = false, inside = false;
    for (const NameSubtree& s : permitted) {
      // Only permitted subtrees of the name's own kind constrain it; when there are none of that
      // kind, the name passes this step.
      if (s.base.kind != name.kind) continue;
      constrained = true;
      inside = inside || within(name, s);
    }
    if (constrained && !inside) return false;
  }
  return true;
}

bool keyStrongEnough(std::string_view oid, int bits) {
  // The first two identifiers need 2048 bits and EC keys 256. The two Edwards curves pass at any
  // size, and every other algorithm fails.
  if (oid == "1.2.840.113549.1.1.1" || oid == "1.2.840.113549.1.1.10") return bits >= 2048;
  if (oid == "1.2.840.10045.2.1") return bits >= 256;             // id-ecPublicKey
  return oid == "1.3.101.112" || oid == "1.3.101.113";              // Ed25519, Ed448
}

bool signatureStrongEnough(std::string_view oid) {
  static constexpr std::string_view kWeak[] = {
      "1.2.840.113549.1.1.2",  // md2WithRSAEncryption
      "1.2.840.113549.1.1.3",  // md4WithRSAEncryption
      "1.2.840.113549.1.1.4",  // md5WithRSAEncryption
      "1.2.840.113549.1.1.5",  // sha1WithRSAEncryption
      "1.3.14.3.2.29",         // sha1WithRSASignature (OIW)
      "1.3.14.3.2.3",          // md5WithRSA (OIW)
      "1.3.14.3.2.27",         // dsaWithSHA1 (OIW)
      "1.2.840.10040.4.3",     // dsa-with-sha1
      "1.2.840.10045.4.1",     // ecdsa-with-SHA1
  };
  // The list names only what is refused, so any identifier not on it, an unknown one included,
  // counts as strong enough.
  return std::find(std::begin(kWeak), std::end(kWeak), oid) == std::end(kWeak);
}

}  // namespace korvel::http
