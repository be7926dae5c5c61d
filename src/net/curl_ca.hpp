#pragma once
// The extra CA file (tests, the headless host's --ca-file) for curl's HTTPS requests: its
// certificates are added to the store that curl filled with the system ones. CURLOPT_CAINFO
// would replace the system bundle instead, and CURLOPT_CAINFO_BLOB's interplay with the default
// bundle depends on the curl version; adding to the store that curl already filled does not.
//
//   auto extra = loadExtraCertificates(file);
//   curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &addExtraCertificates);
//   curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra.value());
//
// A loaded set is read-only and may serve any number of transfers at once.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovantra::net {

struct ExtraCertificates {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certificates;
};

// Every certificate in the PEM file; an error when it cannot be read or holds none.
Result<ExtraCertificates> loadExtraCertificates(const std::string& file);

// curl's SSL context callback; `user` is the ExtraCertificates.
CURLcode addExtraCertificates(CURL* curl, void* sslContext, void* user);

}  // namespace ovantra::net
