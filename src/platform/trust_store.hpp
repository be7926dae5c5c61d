#pragma once
// The system's trusted certification authorities for TLS clients. Linux: OpenSSL's default
// folder and bundle (Debian's ca-certificates), which Debian's libcurl reads by itself. Windows:
// the ROOT certificate store, which neither OpenSSL nor a curl built without a CA bundle reads
// unless told to.

#include <curl/curl.h>
#include <openssl/types.h>

#include "base/result.hpp"

namespace ovantra::platform {

// Adds the system's authorities to `context`'s certificate store.
Status addSystemTrust(SSL_CTX* context);

// Makes the transfer `curl` verify against the system's authorities.
Status useSystemTrust(CURL* curl);

}  // namespace ovantra::platform
