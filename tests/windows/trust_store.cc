#include "trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include "test_util.h"

namespace korvel::wintest {
namespace {

std::string lastError(const char* what) {
  return std::string(what) + " failed: error " + std::to_string(GetLastError());
}

// Runs `change` on the current user's Root store with the certificate in `path`.
template <class Change>
std::string withRootStore(const std::string& path, Change change) {
  auto der = slurp(path);
  if (!der) return "cannot read " + path;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()), der->size());
  if (!cert) return lastError("CertCreateCertificateContext");
  // The registry store itself: through the system store, a collection, Wine adds but does not
  // delete.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  std::string error = store ? change(store, cert) : lastError("CertOpenStore");
  if (store) CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  return error;
}

}  // namespace

std::string trustRoot(const std::string& path) {
  return withRootStore(path, [](HCERTSTORE store, PCCERT_CONTEXT cert) -> std::string {
    if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return lastError("CertAddCertificateContextToStore");
    }
    return "";
  });
}

std::string untrustRoot(const std::string& path) {
  return withRootStore(path, [](HCERTSTORE store, PCCERT_CONTEXT cert) -> std::string {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (!found) return "";  // not there: nothing to undo
    // CertDeleteCertificateFromStore frees the context it is given, in success and failure.
    if (!CertDeleteCertificateFromStore(found)) return lastError("CertDeleteCertificateFromStore");
    return "";
  });
}

}  // namespace korvel::wintest
