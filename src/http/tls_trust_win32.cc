// The Windows check of a server certificate: the chain the server presented, built against the
// Windows root store with revocation checking, then the SSL policy for the host name.
//
// The chain's own status is read before the policy because Wine's SSL policy passes a chain that
// stops short of any root (CERT_TRUST_IS_PARTIAL_CHAIN), which is how a server that does not send
// its CA's certificate looks when that CA is unknown.
#include "http/tls_trust.h"

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // dwUrlRetrievalTimeout
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdio>

#include "base/quote.h"
#include "platform/util_win32.h"

namespace korvel::http {
namespace {

// The time that fetching revocation lists or OCSP answers may take for one chain, in all. A
// revocation server that does not answer in time leaves the status unknown, which passes.
constexpr DWORD kRevocationTimeoutMs = 3000;

// Revocation that could not be checked is no refusal: an unreachable revocation server must not
// stop an install that would otherwise be sound.
constexpr DWORD kRevocationUnknown =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// SECURITY_FLAG_IGNORE_REVOCATION of <wininet.h>, which the SSL policy takes in fdwChecks.
constexpr DWORD kIgnoreRevocation = 0x00000080;

// Owns a crypt32 object; `Free` releases it on destruction.
template <class T, auto Free>
class Owned {
 public:
  Owned() = default;
  ~Owned() {
    if (p_) Free(p_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* out() { return &p_; }
  T get() const { return p_; }

 private:
  T p_ = nullptr;
};
using CertContext = Owned<PCCERT_CONTEXT, CertFreeCertificateContext>;
using ChainEngine = Owned<HCERTCHAINENGINE, CertFreeCertificateChainEngine>;
using ChainContext = Owned<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

Error refusal(std::string_view host, std::string_view cause) {
  return Error("certificate of " + quote(host) + ": " + std::string(cause));
}

std::string hex(const char* what, DWORD code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "not trusted (%s 0x%08lx)", what, static_cast<unsigned long>(code));
  return buf;
}

// The cause a chain's error status names, most serious first; nullopt for a sound chain.
std::optional<std::string> chainCause(DWORD status) {
  status &= ~kRevocationUnknown;
  if (status == CERT_TRUST_NO_ERROR) return std::nullopt;
  if (status & CERT_TRUST_IS_REVOKED) return "revoked";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "issued by an unknown authority";
  }
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "expired or not yet valid";
  return hex("chain status", status);
}

std::string policyCause(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "names another host";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "issued by an unknown authority";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "revoked";
    default:
      return hex("policy error", error);
  }
}

// TLS 1.0 and 1.1 are refused whatever libcurl was asked for: a second line behind
// CURLOPT_SSLVERSION, since Schannel's own minimum follows the system's settings.
bool olderThanTls12(CtxtHandle* ctx) {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return false;
  constexpr DWORD kOld = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                         SP_PROT_TLS1_1_CLIENT;
  return (info.dwProtocol & kOld) != 0;
}

}  // namespace

std::string tlsCaFile() { return ""; }

Status checkServerCertificate(const void* tlsSession, std::string_view host) {
  auto* ctx = static_cast<CtxtHandle*>(const_cast<void*>(tlsSession));
  if (!ctx) return fail(refusal(host, "no TLS session to check"));
  CertContext leaf;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, leaf.out()) != SEC_E_OK ||
      !leaf.get()) {
    return fail(refusal(host, "the server sent no certificate"));
  }
  if (olderThanTls12(ctx)) {
    return fail(Error("connection to " + quote(host) + ": TLS older than 1.2"));
  }

  // The server's intermediate certificates come in the leaf's own store.
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  para.dwUrlRetrievalTimeout = kRevocationTimeoutMs;
  // An engine of our own reads the root store as it is now. The system's default engine does so
  // on Windows, but under Wine it keeps the store it read first for the process's life.
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size without the later exclusive-root fields, which every version (and Wine) accepts.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, CycleDetectionModulus) + sizeof(DWORD);
  config.dwUrlRetrievalTimeout = kRevocationTimeoutMs;
  ChainEngine engine;
  if (!CertCreateCertificateChainEngine(&config, engine.out())) {
    return fail(refusal(host, hex("chain engine error", GetLastError())));
  }
  ChainContext chain;
  if (!CertGetCertificateChain(engine.get(), leaf.get(), nullptr, leaf.get()->hCertStore, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                   CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                               nullptr, chain.out())) {
    return fail(refusal(host, hex("chain error", GetLastError())));
  }
  if (auto cause = chainCause(chain.get()->TrustStatus.dwErrorStatus)) {
    return fail(refusal(host, *cause));
  }

  std::wstring name = platform::win32::widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  // Revocation was judged from the chain above, where "unknown" passes; Wine's policy would
  // otherwise fail an unknown status without regard to the policy's IGNORE_*_REV_UNKNOWN flags.
  ssl.fdwChecks = kIgnoreRevocation;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return fail(refusal(host, hex("policy error", GetLastError())));
  }
  if (status.dwError != 0) return fail(refusal(host, policyCause(status.dwError)));
  return {};
}

std::optional<Error> tlsCertificateError(std::string_view host, long, std::string_view text) {
  // Schannel's handshake errors, as libcurl words them ("schannel: ... SEC_E_UNTRUSTED_ROOT ...").
  static const struct {
    const char* code;
    const char* cause;
  } kCauses[] = {
      {"SEC_E_UNTRUSTED_ROOT", "issued by an unknown authority"},
      {"CERT_E_UNTRUSTEDROOT", "issued by an unknown authority"},
      {"CERT_E_CHAINING", "issued by an unknown authority"},
      {"SEC_E_CERT_EXPIRED", "expired or not yet valid"},
      {"CERT_E_EXPIRED", "expired or not yet valid"},
      {"SEC_E_WRONG_PRINCIPAL", "names another host"},
      {"CERT_E_CN_NO_MATCH", "names another host"},
      {"CRYPT_E_REVOKED", "revoked"},
  };
  for (const auto& c : kCauses) {
    if (text.find(c.code) != std::string_view::npos) return refusal(host, c.cause);
  }
  return std::nullopt;
}

}  // namespace korvel::http
