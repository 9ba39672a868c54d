// The Windows check of a server certificate (tls_trust.h): the chain the server presented, built
// against the Windows root store with revocation from cached data only, then the policy's rules
// on keys, hashes, names and name constraints in our own code. Wine's chain engine checks none of
// those, and its SSL policy matches names more loosely than the policy allows (it falls back to
// the CN, lets a wildcard cover a single label, and knows no iPAddress name), so it is not asked.
//
// The chain's own status is read first because Wine passes a chain that stops short of any root
// (CERT_TRUST_IS_PARTIAL_CHAIN), which is how a server that does not send its CA's certificate
// looks when that CA is unknown.
#include <curl/curl.h>

#include "http/tls_trust.h"

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // dwUrlRetrievalTimeout
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace korvel::http {
namespace {

// Revocation that could not be checked is no refusal (tls_trust.h: nothing is fetched, so an
// unknown status is the common case).
constexpr DWORD kRevocationUnknown =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// What the chain engine reports about name constraints; judged after the name, as on Linux.
constexpr DWORD kNameConstraintStatus =
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;

// Even a fetch that the cache-only flags should rule out gives up at once.
constexpr DWORD kUrlRetrievalTimeoutMs = 1;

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

// A structure CryptDecodeObjectEx allocated.
template <class T>
class Decoded {
 public:
  Decoded(LPCSTR type, const CERT_EXTENSION* ext) {
    DWORD size = 0;
    if (ext && !CryptDecodeObjectEx(X509_ASN_ENCODING, type, ext->Value.pbData, ext->Value.cbData,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &p_, &size)) {
      p_ = nullptr;
      failed_ = true;
    }
  }
  ~Decoded() {
    if (p_) LocalFree(p_);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  const T* get() const { return p_; }
  bool failed() const { return failed_; }

 private:
  T* p_ = nullptr;
  bool failed_ = false;
};

Error refusal(std::string_view host, std::string_view cause) {
  return Error("certificate of " + quote(host) + ": " + std::string(cause));
}

Error handshake(std::string_view host, std::string_view cause) {
  return Error("connection to " + quote(host) + ": " + std::string(cause));
}

std::string hex(const char* what, DWORD code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "not trusted (%s 0x%08lx)", what, static_cast<unsigned long>(code));
  return buf;
}

const CERT_EXTENSION* extension(PCCERT_CONTEXT cert, const char* oid) {
  return CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
}

// A dNSName or iPAddress entry as the policy's functions take it; false for other kinds. A
// dNSName that is not ASCII is kept so that it matches nothing.
bool certName(const CERT_ALT_NAME_ENTRY& entry, CertName& out) {
  if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
    std::wstring_view w(entry.pwszDNSName ? entry.pwszDNSName : L"");
    std::string name;
    for (wchar_t c : w) name.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
    out = {CertName::kDns, name};
    return true;
  }
  if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
    out = {CertName::kIp, std::string(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                      entry.IPAddress.cbData)};
    return true;
  }
  return false;
}

std::vector<CertName> subjectAltNames(PCCERT_CONTEXT leaf) {
  std::vector<CertName> out;
  Decoded<CERT_ALT_NAME_INFO> info(X509_ALTERNATE_NAME, extension(leaf, szOID_SUBJECT_ALT_NAME2));
  if (!info.get()) return out;
  for (DWORD i = 0; i < info.get()->cAltEntry; ++i) {
    CertName name;
    if (certName(info.get()->rgAltEntry[i], name)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<NameSubtree> subtrees(const CERT_GENERAL_SUBTREE* list, DWORD count) {
  std::vector<NameSubtree> out;
  for (DWORD i = 0; i < count; ++i) {
    NameSubtree s{};
    if (!certName(list[i].Base, s.base)) continue;  // constrains no name that is checked here
    if (s.base.kind == CertName::kIp) {  // address, then mask, of one size
      const std::string both = s.base.value;
      s.base.value = both.substr(0, both.size() / 2);
      s.mask = both.substr(both.size() / 2);
    }
    out.push_back(std::move(s));
  }
  return out;
}

int keyBits(const CERT_PUBLIC_KEY_INFO& key) {
  const std::string_view oid = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
  if (oid == szOID_ECC_PUBLIC_KEY) {
    // The point as SEC 1 writes it: 04 X Y, or 02/03 X.
    const DWORD n = key.PublicKey.cbData;
    if (n < 1) return 0;
    const BYTE form = key.PublicKey.pbData[0];
    return static_cast<int>(form == 4 ? (n - 1) / 2 * 8 : (n - 1) * 8);
  }
  return static_cast<int>(
      CertGetPublicKeyLength(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&key)));
}

// Rule 2 over the chain: the cause, or nullopt.
std::optional<std::string> strengthCause(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_INFO* info = chain.rgpElement[i]->pCertContext->pCertInfo;
    const CERT_PUBLIC_KEY_INFO& key = info->SubjectPublicKeyInfo;
    if (!keyStrongEnough(key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "", keyBits(key)))
      return "key too weak";
    const bool anchor = i + 1 == chain.cElement;
    const char* sig = info->SignatureAlgorithm.pszObjId;
    if (!anchor && !signatureStrongEnough(sig ? sig : "")) return "signed with a weak hash";
  }
  return std::nullopt;
}

// Rule 5: the name constraints of every CA above the leaf, on the leaf's names.
bool withinConstraints(const CERT_SIMPLE_CHAIN& chain, const std::vector<CertName>& names) {
  for (DWORD i = 1; i < chain.cElement; ++i) {
    Decoded<CERT_NAME_CONSTRAINTS_INFO> nc(
        X509_NAME_CONSTRAINTS, extension(chain.rgpElement[i]->pCertContext, szOID_NAME_CONSTRAINTS));
    if (nc.failed()) return false;  // a constraint that cannot be read cannot be shown to hold
    if (!nc.get()) continue;
    if (!namesWithinConstraints(
            names, subtrees(nc.get()->rgPermittedSubtree, nc.get()->cPermittedSubtree),
            subtrees(nc.get()->rgExcludedSubtree, nc.get()->cExcludedSubtree))) {
      return false;
    }
  }
  return true;
}

// TLS 1.0 and 1.1 are refused here, whatever the handshake settled on.
bool olderThanTls12(CtxtHandle* ctx) {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return false;
  constexpr DWORD kOld = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                         SP_PROT_TLS1_1_CLIENT;
  return (info.dwProtocol & kOld) != 0;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string tlsCaFile() { return ""; }

void setUpTls(void* curl, const std::string&) {
  // The handshake may settle on TLS 1.0 or 1.1 where the system still allows them: the check
  // refuses such a session before any request goes out, and so names the fault, where Wine's
  // Schannel, asked for 1.2 at least, ends the handshake with an error that names nothing
  // (SEC_E_INTERNAL_ERROR).
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
  // Schannel's own revocation check during the handshake would fetch; ours reads the cache only.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
}

Status checkServerCertificate(const void* tlsSession, std::string_view host) {
  auto* ctx = static_cast<CtxtHandle*>(const_cast<void*>(tlsSession));
  if (!ctx) return fail(refusal(host, "no TLS session to check"));
  CertContext leaf;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, leaf.out()) != SEC_E_OK ||
      !leaf.get()) {
    return fail(refusal(host, "the server sent no certificate"));
  }
  if (olderThanTls12(ctx)) return fail(handshake(host, "TLS older than 1.2"));

  // The server's intermediate certificates come in the leaf's own store.
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  para.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  // An engine of our own reads the root store as it is now. The system's default engine does so
  // on Windows, but under Wine it keeps the store it read first for the process's life.
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size without the later exclusive-root fields, which every version (and Wine) accepts.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, CycleDetectionModulus) + sizeof(DWORD);
  config.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  ChainEngine engine;
  if (!CertCreateCertificateChainEngine(&config, engine.out())) {
    return fail(refusal(host, hex("chain engine error", GetLastError())));
  }
  // Nothing is fetched: not the revocation lists, nor missing issuers (tls_trust.h).
  ChainContext chain;
  if (!CertGetCertificateChain(engine.get(), leaf.get(), nullptr, leaf.get()->hCertStore, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                   CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                                   CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                               nullptr, chain.out())) {
    return fail(refusal(host, hex("chain error", GetLastError())));
  }
  if (chain.get()->cChain < 1 || chain.get()->rgpChain[0]->cElement < 1) {
    return fail(refusal(host, hex("chain status", chain.get()->TrustStatus.dwErrorStatus)));
  }
  const CERT_SIMPLE_CHAIN& simple = *chain.get()->rgpChain[0];

  // The policy's order, which the Linux build follows too: authority, strength, revocation,
  // dates, then the name and its constraints.
  const DWORD status = chain.get()->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return fail(refusal(host, "issued by an unknown authority"));
  if (auto cause = strengthCause(simple)) return fail(refusal(host, *cause));
  if (status & CERT_TRUST_IS_REVOKED) return fail(refusal(host, "revoked"));
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return fail(refusal(host, "expired or not yet valid"));
  if (status & ~kNameConstraintStatus) return fail(refusal(host, hex("chain status", status)));
  const std::vector<CertName> names = subjectAltNames(leaf.get());
  if (!certificateNamesHost(names, host)) return fail(refusal(host, "names another host"));
  if ((status & kNameConstraintStatus) || !withinConstraints(simple, names))
    return fail(refusal(host, "outside its issuer's name constraints"));
  return {};
}

std::optional<Error> tlsFailure(std::string_view host, int curlCode, long,
                                std::string_view text) {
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
    if (contains(text, c.code)) return refusal(host, c.cause);
  }
  if (curlCode != CURLE_SSL_CONNECT_ERROR && curlCode != CURLE_RECV_ERROR) return std::nullopt;
  // Windows ends a handshake with no version in common so, where the system allows no TLS 1.0.
  if (contains(text, "SEC_E_UNSUPPORTED_FUNCTION") || contains(text, "SEC_E_ALGORITHM_MISMATCH"))
    return handshake(host, "TLS older than 1.2");
  // Bytes that are no TLS record. (Wine's Schannel reads the first five bytes of "HTTP/1.1 400"
  // as the header of a record some 20 kB long and waits for the rest, so there a plain http
  // server that closes reads as the next case.)
  if (contains(text, "SEC_E_ILLEGAL_MESSAGE") || contains(text, "SEC_E_INVALID_TOKEN"))
    return handshake(host, "the server does not speak TLS");
  // libcurl's words for the end of the stream during the handshake.
  if (contains(text, "failed to receive handshake"))
    return handshake(host, "closed during the TLS handshake");
  return std::nullopt;
}

}  // namespace korvel::http
