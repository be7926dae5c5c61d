#include "net/curl_ca.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace ovantra::net {

Result<ExtraCertificates> loadExtraCertificates(const std::string& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) return Error{"cannot read CA file " + file};
  ExtraCertificates extra;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    extra.certificates.emplace_back(cert, X509_free);
  }
  if (extra.certificates.empty()) return Error{"no certificate in CA file " + file};
  return extra;
}

CURLcode addExtraCertificates(CURL*, void* sslContext, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const auto& cert : static_cast<ExtraCertificates*>(user)->certificates) {
    X509_STORE_add_cert(store, cert.get());  // fails only for a duplicate, which is harmless
  }
  return CURLE_OK;
}

}  // namespace ovantra::net
