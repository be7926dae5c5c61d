#pragma once
// A loopback HTTP proxy that forwards CONNECT tunnels (or refuses them with a status), and a
// guard that sets the proxy variables of the environment for one test.
// The proxy runs a thread of its own from construction to destruction; the destructor ends every
// tunnel and joins it. requestLines() is safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovantra::testing {

struct ConnectProxyOptions {
  int refuseWithStatus = 0;  // answer every CONNECT with this status instead of tunnelling; 0: tunnel
  // Tunnel to this "host:port" whatever the request names (a name that does not resolve can
  // then reach a loopback server); empty: where the request says.
  std::string upstream;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions options = {});
  explicit ConnectProxy(int refuseWithStatus) : ConnectProxy(ConnectProxyOptions{refuseWithStatus, {}}) {}
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>", for https_proxy.
  std::string address() const;
  std::vector<std::string> requestLines();  // first line of every CONNECT request

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Clears every proxy variable for one test, lets it set some, and restores the old values
// afterwards. The environment is the process's: no other thread may read it meanwhile.
class ProxyEnvironment {
 public:
  ProxyEnvironment();
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  void set(const char* name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace ovantra::testing
