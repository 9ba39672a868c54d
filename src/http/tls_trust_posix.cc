// The Linux side of server certificate trust: libcurl with OpenSSL checks chain, dates and name
// during the handshake; here is which roots it trusts and how its refusals read.
#include "http/tls_trust.h"

#include <openssl/x509_vfy.h>

#include "base/quote.h"
#include "platform/env.h"

namespace korvel::http {
namespace {

// Debian's bundle of the roots the system trusts (ca-certificates).
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

Error refusal(std::string_view host, std::string_view cause) {
  return Error("certificate of " + quote(host) + ": " + std::string(cause));
}

}  // namespace

std::string tlsCaFile() {
  auto own = platform::getEnv("SSL_CERT_FILE");
  return own && !own->empty() ? *own : kSystemBundle;
}

Status checkServerCertificate(const void*, std::string_view) { return {}; }

std::optional<Error> tlsCertificateError(std::string_view host, long verifyResult,
                                         std::string_view text) {
  // libcurl matches the name itself, after OpenSSL accepted the chain, says so only in words
  // ("SSL: no alternative certificate subject name matches target host name 'x'", "SSL:
  // certificate subject name 'y' does not match target host name 'x'") and leaves a verify result
  // that names no cause.
  if (text.find("does not match target host name") != std::string_view::npos ||
      text.find("subject name matches target host name") != std::string_view::npos) {
    return refusal(host, "names another host");
  }
  switch (verifyResult) {
    case X509_V_OK:
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return refusal(host, "issued by an unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return refusal(host, "expired or not yet valid");
    case X509_V_ERR_CERT_REVOKED:
      return refusal(host, "revoked");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return refusal(host, "names another host");
    default:
      return refusal(host, std::string("not trusted (") +
                               X509_verify_cert_error_string(verifyResult) + ")");
  }
  return std::nullopt;
}

}  // namespace korvel::http
