// The pure rules of the certificate policy (tls_trust.h) that both builds apply to what their TLS
// library decoded: names and wildcards, name constraints, key sizes and signature hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/tls_trust.h"

namespace korvel::http {
namespace {

// A dNSName entry holding the text as written; case and a trailing dot are left for dnsNameMatches
// to judge.
CertName dns(std::string name) { return {CertName::kDns, std::move(name)}; }
// An iPAddress entry holds the packed bytes that ipAddressBytes gives, so "::1" and
// "0:0:0:0:0:0:0:1" make the same entry; a literal it rejects becomes "?" rather than ending the
// test inside value().
CertName ip(std::string host) { return {CertName::kIp, ipAddressBytes(host).value_or("?")}; }

// Case and one trailing dot count for nothing on either side; a "*" matches only as the entire
// leftmost label, stands for exactly one non-empty label, and needs at least two labels after it,
// so "*.test" and "*.com" never match.
TEST(TlsPolicy, WildcardOnlyAsTheWholeLeftmostLabelOverTwoLabelsAtLeast) {
  const struct {
    const char* pattern;
    const char* host;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com.", true},
      {"example.com.", "EXAMPLE.com", true},
      {"example.com", "www.example.com", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A.Example.Com", true},
      {"*.example.com", "example.com", false},       // the wildcard stands for one label
      {"*.example.com", "a.b.example.com", false},   // and only one
      {"*.example.com", ".example.com", false},      // which is not empty
      {"*.test", "probe.test", false},               // a single label after it
      {"*.com", "korvel.com", false},
      {"*.", "a.", false},
      {"*", "localhost", false},
      {"*..com", "a..com", false},
      {"f*.example.com", "foo.example.com", false},  // only the whole label
      {"*a.example.com", "ba.example.com", false},
      {"a.*.example.com", "a.b.example.com", false},
      {"*.*.example.com", "a.b.example.com", false},
      {"*.example.com", "*.example.com", true},     // a name that is itself the pattern's text
      {"", "", false},
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // The pattern and host are streamed so that a failure names its row of the table.
    EXPECT_EQ(dnsNameMatches(c.pattern, c.host), c.matches) << c.pattern << " ~ " << c.host;
  }
}

TEST(TlsPolicy, AddressesAndNamesAreMatchedEachByTheirOwnKind) {
  // Each host is checked against every entry, but only against entries of its own kind: an address
  // host is compared by bytes with iPAddress entries, and any other host goes through
  // dnsNameMatches against dNSName entries.
  const std::vector<CertName> names = {dns("localhost"), dns("*.korvel.test"), ip("127.0.0.1"),
                                       ip("::1")};
  const struct {
    const char* host;
    bool named;
  } cases[] = {
      {"localhost", true},     {"cdn.korvel.test", true}, {"korvel.test", false},
      {"127.0.0.1", true},     {"127.0.0.2", false},      {"::1", true},
      {"0:0:0:0:0:0:0:1", true}, {"::2", false},          {"other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(certificateNamesHost(names, c.host), c.named) << c.host;
  // An address is never named by a dNSName that spells it, nor a name by an address.
  EXPECT_FALSE(certificateNamesHost(std::vector{dns("127.0.0.1")}, "127.0.0.1"));
  // An empty list names no host at all.
  EXPECT_FALSE(certificateNamesHost(std::vector<CertName>{}, "localhost"));
}

// Accepted literals give 4 bytes for IPv4 and 16 for IPv6, most significant first, and an IPv4
// tail after "::ffff:" fills the last four of the 16; leading zeros in an octet, a trailing dot, a
// wrong count of groups, two "::" or a group of more than four hex digits are rejected, as is any
// non-address.
TEST(TlsPolicy, AddressLiterals) {
  const struct {
    const char* host;
    std::optional<std::string> bytes;
  } cases[] = {
      {"127.0.0.1", std::string("\x7f\0\0\x01", 4)},
      {"255.255.255.255", std::string(4, '\xff')},
      {"::1", std::string(15, '\0') + "\x01"},
      {"::", std::string(16, '\0')},
      {"1::", std::string("\0\x01", 2) + std::string(14, '\0')},
      {"::ffff:127.0.0.1", std::string(10, '\0') + std::string("\xff\xff\x7f\0\0\x01", 6)},
      {"fe80:0:0:0:0:0:0:AB", std::string("\xfe\x80", 2) + std::string(13, '\0') + "\xab"},
      {"256.0.0.1", std::nullopt},
      {"127.0.0", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {"127.000.0.1", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipAddressBytes(c.host), c.bytes) << c.host;
}

TEST(TlsPolicy, NameConstraintsHoldForEveryNameOfTheirKind) {
  const NameSubtree korvel{dns("korvel.test"), ""};
  // With a leading dot the subtree holds only names below korvel.test, not korvel.test itself;
  // without one, as in korvel above, it holds both.
  const NameSubtree underKorvel{dns(".korvel.test"), ""};
  const NameSubtree localhost{dns("localhost"), ""};
  // An address subtree is a base address with a mask, both as packed bytes, so this one covers
  // every IPv4 address whose first octet is 127.
  const NameSubtree loopback{ip("127.0.0.0"), ipAddressBytes("255.0.0.0").value()};
  const struct {
    std::vector<CertName> names;
    std::vector<NameSubtree> permitted, excluded;
    bool within;
  } cases[] = {
      {{dns("localhost")}, {}, {localhost}, false},
      {{dns("LocalHost.")}, {}, {localhost}, false},
      {{dns("a.localhost")}, {}, {localhost}, false},
      {{dns("notlocalhost")}, {}, {localhost}, true},
      {{dns("cdn.korvel.test"), dns("localhost")}, {}, {localhost}, false},  // every name counts
      {{dns("cdn.korvel.test")}, {korvel}, {}, true},
      {{dns("korvel.test")}, {korvel}, {}, true},
      {{dns("korvel.test")}, {underKorvel}, {}, false},
      {{dns("a.korvel.test")}, {underKorvel}, {}, true},
      {{dns("evilkorvel.test")}, {korvel}, {}, false},
      {{dns("*.korvel.test")}, {korvel}, {}, true},
      {{ip("127.0.0.1")}, {korvel}, {}, true},  // permitted names of one kind leave others free
      {{ip("127.0.0.1")}, {loopback}, {}, true},
      {{ip("10.0.0.1")}, {loopback}, {}, false},
      {{ip("127.9.9.9")}, {}, {loopback}, false},
      {{ip("::1")}, {loopback}, {}, false},  // another family is not within an IPv4 subtree
      {{dns("x.test")}, {NameSubtree{dns(""), ""}}, {}, true},
      {{}, {korvel}, {localhost}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The rows hold vectors that gtest cannot print, so a failure is reported by its index.
    EXPECT_EQ(namesWithinConstraints(c.names, c.permitted, c.excluded), c.within) << "case " << i;
  }
}

TEST(TlsPolicy, KeysAndSignatureHashes) {
  const struct {
    const char* oid;
    int bits;
    bool strong;
  } keys[] = {
      {"1.2.840.113549.1.1.1", 2048, true},  {"1.2.840.113549.1.1.1", 4096, true},
      {"1.2.840.113549.1.1.1", 1024, false}, {"1.2.840.113549.1.1.1", 2047, false},
      {"1.2.840.10045.2.1", 256, true},      {"1.2.840.10045.2.1", 384, true},
      {"1.2.840.10045.2.1", 224, false},     {"1.3.101.112", 256, true},
      {"1.2.840.10040.4.1", 2048, false},    {"", 4096, false},  // DSA; nothing known
  };
  // For the first key OID, 2048 bits passes and 2047 fails, so 2048 is itself the lowest accepted
  // size; an OID the policy does not know fails at any size.
  for (const auto& k : keys) EXPECT_EQ(keyStrongEnough(k.oid, k.bits), k.strong) << k.oid << " " << k.bits;
  EXPECT_TRUE(signatureStrongEnough("1.2.840.113549.1.1.11"));  // sha256WithRSAEncryption
  EXPECT_TRUE(signatureStrongEnough("1.2.840.10045.4.3.2"));    // ecdsa-with-SHA256
  EXPECT_FALSE(signatureStrongEnough("1.2.840.113549.1.1.5"));  // sha1WithRSAEncryption
  EXPECT_FALSE(signatureStrongEnough("1.2.840.113549.1.1.4"));  // md5WithRSAEncryption
  EXPECT_FALSE(signatureStrongEnough("1.2.840.10045.4.1"));     // ecdsa-with-SHA1
}

}  // namespace
}  // namespace korvel::http
