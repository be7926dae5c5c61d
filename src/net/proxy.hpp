#pragma once
// Proxies from the environment for the WebSocket clients, the way curl and most tools read them:
// https_proxy (or HTTPS_PROXY) names an HTTP proxy that is asked for a tunnel with CONNECT;
// no_proxy (or NO_PROXY) lists the hosts reached directly.
// proxyFor() reads the environment and is safe from any thread as long as nobody changes the
// environment meanwhile. asyncConnectTunnel() runs on the executor of the stream it is given;
// call it from the thread that owns that stream.

#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::net {

struct HttpProxy {
  std::string host;
  std::string port;           // "1080" when the proxy address names none, like curl
  std::string authorization;  // "Basic ..." when the proxy address carries user info, else empty
};

// Reads a variable of the environment; empty when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;
std::string processEnvironment(const char* name);

// The proxy to use for a TLS connection to host:port, if any. The lower-case variable wins over
// the upper-case one. A malformed proxy address is an error (rather than silently going direct).
Result<std::optional<HttpProxy>> proxyFor(std::string_view host, std::string_view port,
                                          const EnvironmentLookup& lookup = processEnvironment);

// True when no_proxy-style `list` says that `host` (and `port`) is reached without the proxy:
// "*" matches everything; an entry matches the host itself or, as a domain, any host below it
// (a leading dot is optional); an entry with ":port" matches only that port.
bool bypassesProxy(std::string_view list, std::string_view host, std::string_view port);

// The CONNECT request asking `proxy` for a tunnel to host:port.
std::string connectRequest(const HttpProxy& proxy, std::string_view host, std::string_view port);

// Sends the CONNECT request over the already connected `stream` (within the stream's own time
// limit) and reads the proxy's answer. `done` gets the transport's error when sending or reading
// failed; otherwise success when the proxy answered 2xx (the stream is then a tunnel), else an
// error naming the status, with the status as its code. Nothing that follows the answer's
// header is read.
using TunnelDone = std::function<void(const boost::system::error_code& transport, Status answer)>;
void asyncConnectTunnel(boost::beast::tcp_stream& stream, const HttpProxy& proxy, std::string host, std::string port,
                        TunnelDone done);

}  // namespace ovantra::net
