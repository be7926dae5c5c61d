#include "net/tls.hpp"

#include <boost/system/error_code.hpp>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "platform/files.hpp"
#include "platform/trust_store.hpp"

namespace ovantra::net {

std::string SecureUrl::hostHeader() const {
  std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == "443" ? bracketed : bracketed + ":" + port;
}

Result<SecureUrl> parseSecureUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return Error{"invalid URL: missing scheme: " + std::string(url)};
  std::string_view scheme = url.substr(0, schemeEnd);
  if (scheme != "wss" && scheme != "https") return Error{"unsupported URL scheme: " + std::string(scheme)};
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  SecureUrl parsed;
  parsed.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (!parsed.target.empty() && parsed.target.front() == '?') parsed.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return Error{"invalid URL: user info is not supported"};
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"invalid URL: bad IPv6 host"};
    parsed.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"invalid URL: bad port"};
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return Error{"invalid URL: missing host: " + std::string(url)};
  if (portText.empty()) {
    parsed.port = "443";
  } else {
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return Error{"invalid URL: bad port"};
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return Error{"invalid URL: bad port"};
    }
    if (port == 0) return Error{"invalid URL: bad port"};
    parsed.port = std::to_string(port);
  }
  return parsed;
}

Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext(const std::string& extraCaFile) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (ec) return Error{"TLS setup failed: " + ec.message()};
  if (Status trusted = platform::addSystemTrust(context->native_handle()); !trusted) {
    return Error{"TLS setup failed: " + trusted.error().message};
  }
  if (!extraCaFile.empty()) {
    context->load_verify_file(extraCaFile, ec);
    if (ec) return Error{"TLS setup failed: cannot load CA file " + extraCaFile + ": " + ec.message()};
  }
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{"TLS setup failed: " + ec.message()};
  return context;
}

namespace {

// What identifies the content of a CA file without reading it.
using FileIdentity = platform::FileStatus;

struct CachedContext {
  std::optional<FileIdentity> identity;
  std::shared_ptr<boost::asio::ssl::context> context;
};

struct ContextCache {
  std::mutex mutex;
  std::map<std::string, CachedContext> contexts;  // by CA file; "" for the system store alone
};

// Never destroyed: a thread that is still closing its connection while the process exits must
// not see the context freed under it by the exit's destructors.
ContextCache& contextCache() {
  alignas(ContextCache) static unsigned char storage[sizeof(ContextCache)];
  static ContextCache* const cache = ::new (storage) ContextCache;
  return *cache;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> sharedClientTlsContext(const std::string& extraCaFile) {
  ContextCache& cache = contextCache();
  std::mutex& mutex = cache.mutex;
  std::map<std::string, CachedContext>& contexts = cache.contexts;
  std::optional<FileIdentity> identity;
  if (!extraCaFile.empty()) {
    identity = platform::fileStatus(extraCaFile);
    // Unreadable: nothing to cache; making the context reports why.
    if (!identity) return makeClientTlsContext(extraCaFile);
  }
  // Held while a context is made, so that threads starting at once parse the store only once.
  std::lock_guard lock(mutex);
  auto found = contexts.find(extraCaFile);
  if (found != contexts.end() && found->second.identity == identity) return found->second.context;
  Result<std::shared_ptr<boost::asio::ssl::context>> made = makeClientTlsContext(extraCaFile);
  if (made) contexts[extraCaFile] = CachedContext{identity, made.value()};
  return made;
}

}  // namespace ovantra::net
