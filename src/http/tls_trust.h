// Trust in an https server's certificate. Both builds hold one policy, in this order:
//   1. The chain ends at a root of the platform's trust store (Linux: the CA bundle that
//      tlsCaFile() names and nothing else; Windows: the Root store), and every certificate of it
//      is within its validity dates.
//   2. Every key of the chain is strong enough (RSA of 2048 bits or more, EC of 256 or more,
//      Ed25519/Ed448), and no certificate below the trust anchor is signed with SHA-1 or an
//      older hash: keyStrongEnough(), signatureStrongEnough().
//   3. Revocation: only what the system already holds is consulted, nothing is fetched during
//      the check (see below).
//   4. The host is named by the leaf's subjectAltName: a dNSName for a host name, an iPAddress
//      for an address; the subject's CN never counts. A wildcard is only the whole leftmost
//      label with at least two labels after it: certificateNamesHost().
//   5. The name constraints of every CA of the chain hold for every dNSName and iPAddress the
//      leaf names: namesWithinConstraints().
//   6. The connection speaks TLS 1.2 or later (Linux: the handshake asks for no less; Windows: the
//      check refuses an older session before the request, which names the fault where Wine's
//      Schannel, asked for 1.2, fails with an error that names nothing).
// The TLS libraries do part of this on their own and differ in the rest (Wine's SSL policy falls
// back to the CN, lets a wildcard cover a single label, checks no key size, no signature hash and
// no name constraint on the names; OpenSSL's own host check in libcurl falls back to the CN), so
// each build applies the pure functions below itself and the verdict is ours on both.
//
// Revocation is not fetched during the check, on either build, as browsers do. A best-effort
// fetch protects against nothing: whoever can present a revoked certificate can also keep the
// CRL or OCSP server from answering, and an unknown status has to pass (an unreachable revocation
// server must not stop an install). What it does cost is time: a CRL server that holds the socket
// kept the check, which runs where libcurl's time limit cannot fire, waiting far past the
// request's limit. So the check is bounded by local work alone. Windows consults the revocation
// data that the system has cached (CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY); OpenSSL keeps no such
// cache, so on Linux no revocation is known, and the table of cases both builds share holds no
// cached CRL. Every downloaded file is checked against its listed hash, and the release
// statement against the built-in keys where there are any, neither of which rests on revocation.
//
// A refusal reads the same on both builds: `certificate of "HOST": CAUSE`, CAUSE one of
//   "issued by an unknown authority"   the chain ends at no root the platform trusts
//   "expired or not yet valid"         a certificate of the chain is outside its validity dates
//   "key too weak"                     a key of the chain is shorter than rule 2 allows
//   "signed with a weak hash"          a certificate below the anchor is signed with SHA-1 or older
//   "revoked"                          its issuer revoked it (Windows, from cached data)
//   "names another host"               the certificate is not for HOST
//   "outside its issuer's name constraints"  a name of the leaf is one its CA may not vouch for
//   "not trusted (...)"                any other fault the platform found, its code within
// and a handshake that went wrong before any certificate was judged: `connection to "HOST": CAUSE`,
//   "TLS older than 1.2"               the server speaks only TLS 1.1 or older
//   "closed during the TLS handshake"  the server ended the connection before the handshake did
//   "the server does not speak TLS"    it answered with something else (plain http, say)
//
// Linux: libcurl with OpenSSL; setUpTls() hands libcurl the CA bundle and, on each new
// connection's SSL_CTX, a verify callback that applies rules 2, 4 and 5 when OpenSSL has
// accepted the chain, and a security level that refuses weak keys and hashes during the handshake.
// Windows: libcurl's Schannel handshake cannot be relied on to refuse (Wine's does not check the
// chain at all), so checkServerCertificate() checks the chain the server presented against the
// Windows root store, then rules 2 to 6, after the handshake and before any request goes out
// (libcurl's CURLOPT_PREREQFUNCTION runs exactly there, for new and reused connections alike).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::http {

// The CA bundle for libcurl (CURLOPT_CAINFO), or "" to leave the TLS library on the platform's
// own store (Windows). On Linux: SSL_CERT_FILE when set and not empty (OpenSSL's convention for
// a bundle of one's own), which is then the only trust, else Debian's bundle of the system's
// trusted roots.
std::string tlsCaFile();

// Sets up libcurl's easy handle `curl` (a CURL*) for https to `host`, which must outlive the
// handle's transfers: the TLS versions, the trust of tlsCaFile(), and on Linux the policy above.
void setUpTls(void* curl, const std::string& host);

// Checks the certificate of the https connection whose TLS session is `tlsSession`: the
// `internals` of libcurl's CURLINFO_TLS_SSL_PTR (Schannel: a CtxtHandle*), for the URL's host
// name `host`. Linux checked all during the handshake and returns success.
[[nodiscard]] Status checkServerCertificate(const void* tlsSession, std::string_view host);

// The refusal, in the words above, of a transfer that the TLS layer ended: from libcurl's result
// `curlCode` (a CURLcode), `verifyResult` (CURLINFO_SSL_VERIFYRESULT, OpenSSL's verify result,
// read only when curlCode is CURLE_PEER_FAILED_VERIFICATION; 0 otherwise) and libcurl's error
// text. nullopt when the failure was not one of TLS (a reset before it began, a timeout).
std::optional<Error> tlsFailure(std::string_view host, int curlCode, long verifyResult,
                                std::string_view tlsErrorText);

// The pure rules of the policy, which both builds apply to what their TLS library decoded.

// A name a certificate holds for its subject: a dNSName as written, or an iPAddress as its 4 or
// 16 bytes.
struct CertName {
  enum Kind { kDns, kIp } kind;
  std::string value;
};

// The 4 or 16 bytes of an IPv4 (dotted, four decimal parts) or IPv6 address as a URL host holds
// it (without brackets); nullopt for a host name.
std::optional<std::string> ipAddressBytes(std::string_view host);

// Whether the dNSName `pattern` names `host` (both compared without regard to ASCII case, a
// trailing dot of either ignored): equal, or `*.` and at least two labels that equal all of the
// host but its first label, which must not be empty. Nothing else is a wildcard: "f*.example.com",
// "*.*.example.com" and "*.com" name no host.
bool dnsNameMatches(std::string_view pattern, std::string_view host);

// Whether `names` (the leaf's subjectAltName entries) name `host`: an address by an equal
// iPAddress, a host name by a dNSName that matches. No fallback to anything else.
bool certificateNamesHost(std::span<const CertName> names, std::string_view host);

// One subtree of a name constraint: a dNSName base (RFC 5280 4.2.1.10: "example.com" covers it
// and every name under it, ".example.com" only the names under it, "" everything), or an
// iPAddress base with its mask, each of 4 or 16 bytes.
struct NameSubtree {
  CertName base;
  std::string mask;  // iPAddress only
};

// Whether every dNSName and iPAddress of `names` is within one of the `permitted` subtrees of its
// kind (when there are any of that kind) and within none of the `excluded`.
bool namesWithinConstraints(std::span<const CertName> names,
                            std::span<const NameSubtree> permitted,
                            std::span<const NameSubtree> excluded);

// Whether a public key of the algorithm `algorithmOid` (dotted) and `bits` is strong enough:
// RSA 2048 bits or more, EC 256 or more, Ed25519 and Ed448; no other algorithm.
bool keyStrongEnough(std::string_view algorithmOid, int bits);

// Whether a certificate signature of the algorithm `signatureOid` (dotted) uses a hash stronger
// than SHA-1: any but the MD2/MD4/MD5/SHA-1 ones.
bool signatureStrongEnough(std::string_view signatureOid);

}  // namespace korvel::http
