#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/trust_store.hpp"

namespace ovantra::platform {

Status addSystemTrust(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error{std::string("cannot load the system trust store: ") + text};
  }
  return {};
}

// Debian's libcurl reads ca-certificates' bundle by itself.
Status useSystemTrust(CURL*) { return {}; }

}  // namespace ovantra::platform
