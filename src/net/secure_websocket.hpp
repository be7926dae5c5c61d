#pragma once
// Opening a WebSocket over TLS, the one way every client of ours does it: resolve, TCP connect
// (directly, or through the CONNECT tunnel of the proxy that https_proxy/no_proxy name),
// TCP_NODELAY, TLS with the server name (SNI) and with the peer's chain and host name verified
// against the shared context of the process, then the upgrade. One time limit covers it all.
//
// connectSecureWebSocket() runs the given io_context on the calling thread until the opening has
// succeeded or failed, and leaves it ready to be run again; nothing else may run that io_context
// meanwhile. The stream it returns belongs to that io_context's thread from then on.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/proxy.hpp"
#include "net/tls.hpp"

namespace ovantra::net {

using SecureWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct SecureWebSocketOptions {
  std::string extraCaFile;  // trusted besides the system store; empty: none
  // Resolving, connecting, the proxy's tunnel, TLS and the upgrade together.
  std::chrono::milliseconds timeLimit{3000};
  // Path and query of the upgrade request; empty: the URL's own.
  std::string target;
  // Adds the client's own headers to the upgrade request, or replaces Beast's of the same name.
  std::function<void(boost::beast::websocket::request_type&)> decorate;
  // Where the proxy variables are read from.
  EnvironmentLookup environment = processEnvironment;
  // A stop request ends the opening at once; it then fails at step Setup with reason "cancelled".
  std::stop_token stop;
};

// The step at which an opening failed.
enum class OpenStep { Setup, Resolve, Connect, Tunnel, Tls, Upgrade };

struct OpenFailure {
  OpenStep step = OpenStep::Setup;
  // Whom the step talked to: the host being resolved, else "host:port" of the proxy or the
  // server connected to (IPv6 addresses in brackets). Empty for Setup.
  std::string where;
  // The error's own text, or "timed out after 3 s" (in the limit's own unit) when the time
  // limit ended the step.
  std::string reason;
  bool timedOut = false;
  // An answer that refused the tunnel or the upgrade: its HTTP status, reason phrase and Date
  // header. 0 and empty otherwise.
  unsigned status = 0;
  std::string statusText;
  std::string date;
  // Every header of a refused upgrade's answer, in order (the service explains itself in some).
  std::vector<std::pair<std::string, std::string>> headers;

  // "resolve <host>: <reason>", "connect <where>: <reason>", "TLS handshake with <where>:
  // <reason>", "WebSocket handshake with <where> refused: HTTP 403 Forbidden", ...
  std::string describe() const;
};

struct SecureWebSocketConnection {
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the stream made with it
  std::unique_ptr<SecureWebSocket> stream;         // no time limit set any more
  unsigned status = 0;                             // of the upgrade answer (101)
};

// The connection, or why there is none.
struct SecureWebSocketOpening {
  SecureWebSocketConnection connection;
  std::optional<OpenFailure> failure;
  explicit operator bool() const { return !failure; }
};

SecureWebSocketOpening connectSecureWebSocket(boost::asio::io_context& io, const SecureUrl& url,
                                              const SecureWebSocketOptions& options);

// "3 s" for whole seconds, else "300 ms".
std::string describeDuration(std::chrono::milliseconds duration);

}  // namespace ovantra::net
