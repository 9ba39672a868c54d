// Trust in an https server's certificate: the platform's own trust store decides, and a refusal
// reads the same on both builds: `certificate of "HOST": CAUSE`, CAUSE one of
//   "issued by an unknown authority"   the chain ends at no root the platform trusts
//   "expired or not yet valid"         a certificate of the chain is outside its validity dates
//   "names another host"               the certificate is not for HOST
//   "revoked"                          its issuer revoked it
//   "not trusted (...)"                any other fault the platform found, its code within
// and a connection whose TLS is too old to rely on: `connection to "HOST": TLS older than 1.2`.
//
// Linux: libcurl with OpenSSL verifies the chain and the name during the handshake against the CA
// bundle that tlsCaFile() names; tlsCertificateError() words what it refused.
// Windows: libcurl's Schannel handshake cannot be relied on to refuse (Wine's does not check the
// chain at all), so checkServerCertificate() checks the chain the server presented against the
// Windows root store and the name, after the handshake and before any request goes out (libcurl's
// CURLOPT_PREREQFUNCTION runs exactly there, for new and reused connections alike).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::http {

// The CA bundle for libcurl (CURLOPT_CAINFO), or "" to leave the TLS library on the platform's
// own store (Windows). On Linux: SSL_CERT_FILE when set and not empty (OpenSSL's convention for
// a bundle of one's own), else Debian's bundle of the system's trusted roots.
std::string tlsCaFile();

// Checks the certificate of the https connection whose TLS session is `tlsSession`: the
// `internals` of libcurl's CURLINFO_TLS_SSL_PTR (Schannel: a CtxtHandle*), for the URL's host
// name `host`. Linux has nothing to add to the handshake's check and returns success.
[[nodiscard]] Status checkServerCertificate(const void* tlsSession, std::string_view host);

// The refusal, in the words above, of a handshake that the TLS library itself ended: from
// libcurl's CURLINFO_SSL_VERIFYRESULT (OpenSSL's verify result; 0 when not known) and its error
// text. nullopt when the failure was not about the certificate (a reset, a protocol error).
std::optional<Error> tlsCertificateError(std::string_view host, long verifyResult,
                                         std::string_view tlsErrorText);

}  // namespace korvel::http
