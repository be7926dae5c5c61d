#include <windows.h>
// After windows.h, which it needs; before OpenSSL's headers, which take back the names of its
// macros that they use themselves (X509_NAME and the like).
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/trust_store.hpp"
#include "platform/windows_text.hpp"

namespace ovantra::platform {

Status addSystemTrust(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) return Error{"cannot load the system trust store: the TLS context has no store"};
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) {
    return Error{"cannot load the system trust store: " + windows::errorText(GetLastError())};
  }
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(root, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(root, cert)) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (parsed == nullptr) continue;  // one OpenSSL cannot read is one it cannot use either
    X509_STORE_add_cert(store, parsed);  // fails only for a duplicate, which is harmless
    X509_free(parsed);
  }
  CertCloseStore(root, 0);
  return {};
}

// curl reads the same ROOT store itself when told to; its build here has no CA bundle of its own.
Status useSystemTrust(CURL* curl) {
  CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (code != CURLE_OK) return Error{std::string("cannot use the system trust store: ") + curl_easy_strerror(code)};
  return {};
}

}  // namespace ovantra::platform
