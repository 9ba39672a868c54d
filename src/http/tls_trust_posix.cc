// The Linux side of server certificate trust: libcurl with OpenSSL checks chain and dates during
// the handshake; the verify callback set here adds the rest of the policy of tls_trust.h before
// the handshake ends, so that libcurl's own host check afterwards (which falls back to the CN)
// only ever sees certificates that already passed ours.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

#include "base/quote.h"
#include "http/tls_trust.h"
#include "platform/env.h"

namespace korvel::http {
namespace {

// Debian's bundle of the roots the system trusts (ca-certificates).
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// OpenSSL's security level 2: RSA and DH of 2048 bits at least, no SHA-1 signature below the
// anchor, no TLS cipher weaker than 112 bits. (EC keys of 224 bits pass it; the callback refuses
// those.)
constexpr int kSecurityLevel = 2;

Error refusal(std::string_view host, std::string_view cause) {
  return Error("certificate of " + quote(host) + ": " + std::string(cause));
}

Error handshake(std::string_view host, std::string_view cause) {
  return Error("connection to " + quote(host) + ": " + std::string(cause));
}

// The index of the SSL_CTX's host (a std::string it owns) in its ex data.
void freeHost(void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(p);
}
int hostIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeHost);
  return index;
}

std::string oidText(const ASN1_OBJECT* oid) {
  char buf[80];
  int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, n) : std::string();
}

void addName(std::vector<CertName>& out, const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    const ASN1_IA5STRING* s = name->d.dNSName;
    out.push_back({CertName::kDns, std::string(reinterpret_cast<const char*>(s->data), s->length)});
  } else if (name->type == GEN_IPADD) {
    const ASN1_OCTET_STRING* s = name->d.iPAddress;
    out.push_back({CertName::kIp, std::string(reinterpret_cast<const char*>(s->data), s->length)});
  }
}

std::vector<CertName> subjectAltNames(X509* cert) {
  std::vector<CertName> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) addName(out, sk_GENERAL_NAME_value(names, i));
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<NameSubtree> subtrees(STACK_OF(GENERAL_SUBTREE) * list) {
  std::vector<NameSubtree> out;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(list); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(list, i)->base;
    std::vector<CertName> one;
    addName(one, base);
    if (one.empty()) continue;  // other kinds of name constrain none that is checked here
    NameSubtree s{one[0], ""};
    if (s.base.kind == CertName::kIp) {  // OpenSSL keeps address and mask in one string
      const std::string both = s.base.value;
      s.base.value = both.substr(0, both.size() / 2);
      s.mask = both.substr(both.size() / 2);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Rules 2, 4 and 5 of the policy on the chain OpenSSL accepted; the error to report, or
// X509_V_OK.
int policyError(X509_STORE_CTX* store, const std::string& host) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  const int n = sk_X509_num(chain);
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* alg = nullptr;
    if (!key || !pub || !X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) ||
        !keyStrongEnough(oidText(alg), EVP_PKEY_get_bits(key))) {
      return i == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL;
    }
    const bool anchor = i == n - 1;
    if (!anchor) {
      const X509_ALGOR* sig = nullptr;
      X509_get0_signature(nullptr, &sig, cert);
      const ASN1_OBJECT* sigOid = nullptr;
      X509_ALGOR_get0(&sigOid, nullptr, nullptr, sig);
      if (!sigOid || !signatureStrongEnough(oidText(sigOid))) return X509_V_ERR_CA_MD_TOO_WEAK;
    }
  }
  X509* leaf = sk_X509_value(chain, 0);
  const std::vector<CertName> names = subjectAltNames(leaf);
  if (!certificateNamesHost(names, host)) {
    return ipAddressBytes(host) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
  }
  for (int i = 1; i < n; ++i) {
    auto* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(sk_X509_value(chain, i), NID_name_constraints, nullptr, nullptr));
    if (!nc) continue;
    const bool ok = namesWithinConstraints(names, subtrees(nc->permittedSubtrees),
                                           subtrees(nc->excludedSubtrees));
    NAME_CONSTRAINTS_free(nc);
    if (!ok) return X509_V_ERR_EXCLUDED_VIOLATION;
  }
  return X509_V_OK;
}

// OpenSSL calls this for each fault it finds and, once the chain's signatures and dates are
// checked, with `ok` set for each certificate from the anchor down to the leaf (depth 0), before
// it checks name constraints on its own terms. The policy's rules go in at the leaf.
int verifyCallback(int ok, X509_STORE_CTX* store) {
  if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* host =
      ssl ? static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), hostIndex()))
          : nullptr;
  const int error = host ? policyError(store, *host) : X509_V_ERR_UNSPECIFIED;
  if (error == X509_V_OK) return 1;
  X509_STORE_CTX_set_error(store, error);
  return 0;
}

// libcurl makes an SSL_CTX for every new connection and hands it here before the handshake.
CURLcode onSslContext(CURL*, void* sslctx, void* host) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* own = new std::string(*static_cast<const std::string*>(host));
  if (SSL_CTX_set_ex_data(ctx, hostIndex(), own) != 1) {
    delete own;
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verifyCallback);
  return CURLE_OK;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string tlsCaFile() {
  auto own = platform::getEnv("SSL_CERT_FILE");
  return own && !own->empty() ? *own : kSystemBundle;
}

void setUpTls(void* curl, const std::string& host) {
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca = tlsCaFile();
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // The bundle is the whole trust: libcurl would otherwise add the hashed directory it was built
  // with (/etc/ssl/certs), which holds the system's roots again.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &host);
}

Status checkServerCertificate(const void*, std::string_view) { return {}; }

std::optional<Error> tlsFailure(std::string_view host, int curlCode, long verifyResult,
                                std::string_view text) {
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION) {
    // libcurl matches the name itself after the handshake and says so only in words ("SSL: no
    // alternative certificate subject name matches target host name 'x'"); our callback has
    // refused every such certificate before, but the words are known all the same.
    if (contains(text, "does not match target host name") ||
        contains(text, "subject name matches target host name")) {
      return refusal(host, "names another host");
    }
    switch (verifyResult) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return refusal(host, "issued by an unknown authority");
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return refusal(host, "expired or not yet valid");
      case X509_V_ERR_EE_KEY_TOO_SMALL:
      case X509_V_ERR_CA_KEY_TOO_SMALL:
        return refusal(host, "key too weak");
      case X509_V_ERR_CA_MD_TOO_WEAK:
        return refusal(host, "signed with a weak hash");
      case X509_V_ERR_CERT_REVOKED:
        return refusal(host, "revoked");
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return refusal(host, "names another host");
      case X509_V_ERR_PERMITTED_VIOLATION:
      case X509_V_ERR_EXCLUDED_VIOLATION:
        return refusal(host, "outside its issuer's name constraints");
      default:
        return refusal(host, std::string("not trusted (") +
                                 X509_verify_cert_error_string(verifyResult) + ")");
    }
  }
  if (curlCode != CURLE_SSL_CONNECT_ERROR) return std::nullopt;
  // The handshake ended before any certificate was judged: OpenSSL's reason, in libcurl's text.
  if (contains(text, "unsupported protocol") || contains(text, "alert protocol version") ||
      contains(text, "no protocols available")) {
    return handshake(host, "TLS older than 1.2");
  }
  if (contains(text, "wrong version number") || contains(text, "packet length too long") ||
      contains(text, "http request")) {
    return handshake(host, "the server does not speak TLS");
  }
  if (contains(text, "unexpected eof") || contains(text, "SSL_ERROR_SYSCALL") ||
      contains(text, "Connection reset")) {
    return handshake(host, "closed during the TLS handshake");
  }
  return std::nullopt;
}

}  // namespace korvel::http
