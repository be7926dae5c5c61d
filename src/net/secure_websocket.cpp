#include "net/secure_websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>
#include <stop_token>

namespace ovantra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string hostAndPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Every step runs on the caller's thread: start it, then run the io_context until nothing is
// pending. The asynchronous forms are used because they are the ones that time limits apply to.
void runUntilIdle(asio::io_context& io) {
  io.restart();
  io.run();
}

// Leaves the io_context ready for its next run, however the opening ends.
struct RestartWhenDone {
  asio::io_context& io;
  ~RestartWhenDone() { io.restart(); }
};

}  // namespace

std::string describeDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string OpenFailure::describe() const {
  switch (step) {
    case OpenStep::Setup:
      return reason;
    case OpenStep::Resolve:
      return "resolve " + where + ": " + reason;
    case OpenStep::Connect:
      return "connect " + where + ": " + reason;
    case OpenStep::Tunnel:
      return "proxy " + where + ": " + reason;
    case OpenStep::Tls:
      return "TLS handshake with " + where + ": " + reason;
    case OpenStep::Upgrade:
      if (status != 0) {
        return "WebSocket handshake with " + where + " refused: HTTP " + std::to_string(status) + " " + statusText;
      }
      return "WebSocket handshake with " + where + ": " + reason;
  }
  return reason;
}

SecureWebSocketOpening connectSecureWebSocket(asio::io_context& io, const SecureUrl& url,
                                              const SecureWebSocketOptions& options) {
  RestartWhenDone restart{io};
  SecureWebSocketOpening opening;
  const auto limit = options.timeLimit;
  // A step that ended in an error: its reason, in our own words when the time limit ended it.
  auto failed = [&](OpenStep step, std::string where, const error_code& ec) {
    OpenFailure failure;
    failure.step = step;
    failure.where = std::move(where);
    failure.reason = ec.message();
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      failure.timedOut = true;
      failure.reason = "timed out after " + describeDuration(limit);
    }
    opening.failure = std::move(failure);
    return std::move(opening);
  };
  auto refused = [&](OpenStep step, std::string where, std::string reason) {
    opening.failure.emplace();
    opening.failure->step = step;
    opening.failure->where = std::move(where);
    opening.failure->reason = std::move(reason);
    return std::move(opening);
  };

  // A stop request closes whatever the opening is waiting on. The request may come from any
  // thread, so it is posted to this one; a post that runs after the opening has ended finds it
  // done and does nothing.
  struct Cancel {
    bool requested = false;
    bool done = false;
    tcp::resolver* resolver = nullptr;
    beast::tcp_stream* stream = nullptr;
  };
  auto cancel = std::make_shared<Cancel>();
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (options.stop.stop_possible()) {
    onStop.emplace(options.stop, std::function<void()>([&io, cancel] {
      asio::post(io, [cancel] {
        if (cancel->done) return;
        cancel->requested = true;
        if (cancel->resolver) cancel->resolver->cancel();
        if (cancel->stream) {
          error_code ignored;
          cancel->stream->socket().close(ignored);
        }
      });
    }));
  }
  struct MarkDone {
    std::shared_ptr<Cancel> cancel;
    ~MarkDone() { cancel->done = true; }
  } markDone{cancel};
  auto stopped = [&] { return cancel->requested || options.stop.stop_requested(); };
  auto cancelled = [&] { return refused(OpenStep::Setup, "", "cancelled"); };

  Result<std::shared_ptr<asio::ssl::context>> tls = sharedClientTlsContext(options.extraCaFile);
  if (!tls) return refused(OpenStep::Setup, "", tls.error().message);
  Result<std::optional<HttpProxy>> proxy = proxyFor(url.host, url.port, options.environment);
  if (!proxy) return refused(OpenStep::Setup, "", proxy.error().message);
  const std::optional<HttpProxy>& via = proxy.value();
  const std::string& dialHost = via ? via->host : url.host;
  const std::string& dialPort = via ? via->port : url.port;
  const std::string server = hostAndPort(url.host, url.port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  error_code ec;

  // The resolver has no time limit of its own; a timer cancels it at the deadline.
  if (stopped()) return cancelled();
  tcp::resolver resolver(io);
  cancel->resolver = &resolver;
  tcp::resolver::results_type endpoints;
  asio::steady_timer resolveTimer(io, deadline);
  resolver.async_resolve(dialHost, dialPort, [&](const error_code& e, tcp::resolver::results_type found) {
    ec = e;
    endpoints = std::move(found);
    resolveTimer.cancel();
  });
  resolveTimer.async_wait([&](const error_code& e) {
    if (!e) resolver.cancel();
  });
  runUntilIdle(io);
  cancel->resolver = nullptr;
  if (stopped()) return cancelled();
  if (ec) return failed(OpenStep::Resolve, dialHost, ec);

  // From here on the stream's own time limit ends whichever step is under way at the deadline.
  auto stream = std::make_unique<SecureWebSocket>(io, *tls.value());
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(*stream);
  cancel->stream = &tcpStream;
  tcpStream.expires_at(deadline);
  tcpStream.async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
  runUntilIdle(io);
  if (stopped()) return cancelled();
  if (ec) return failed(OpenStep::Connect, hostAndPort(dialHost, dialPort), ec);
  // Requests are written in several small messages; none should wait for the previous one's
  // acknowledgement (Nagle's algorithm costs a delayed ACK, about 40 ms, per utterance).
  tcpStream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) return failed(OpenStep::Connect, hostAndPort(dialHost, dialPort), ec);

  if (via) {
    Status answer;
    asyncConnectTunnel(tcpStream, *via, url.host, url.port, [&](const error_code& e, Status verdict) {
      ec = e;
      answer = std::move(verdict);
    });
    runUntilIdle(io);
    if (stopped()) return cancelled();
    if (ec) return failed(OpenStep::Tunnel, hostAndPort(dialHost, dialPort), ec);
    if (!answer) {
      SecureWebSocketOpening refusal =
          refused(OpenStep::Tunnel, hostAndPort(dialHost, dialPort), answer.error().message);
      refusal.failure->status = static_cast<unsigned>(answer.error().code);
      return refusal;
    }
  }

  auto& tlsStream = stream->next_layer();
  // Server names go out in the TLS hello (SNI); address literals may not (RFC 6066). Either way
  // the certificate must name the host.
  if (!isIpLiteral(url.host) && !SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str()))
    return refused(OpenStep::Tls, server, "cannot set the server name");
  tlsStream.set_verify_callback(asio::ssl::host_name_verification(url.host), ec);
  if (ec) return failed(OpenStep::Tls, server, ec);
  tlsStream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { ec = e; });
  runUntilIdle(io);
  if (stopped()) return cancelled();
  if (ec) return failed(OpenStep::Tls, server, ec);

  if (options.decorate) stream->set_option(websocket::stream_base::decorator(options.decorate));
  websocket::response_type response;
  stream->async_handshake(response, url.hostHeader(), options.target.empty() ? url.target : options.target,
                          [&](const error_code& e) { ec = e; });
  runUntilIdle(io);
  if (stopped()) return cancelled();
  if (ec == websocket::error::upgrade_declined) {
    SecureWebSocketOpening refusal = refused(OpenStep::Upgrade, server, ec.message());
    refusal.failure->status = response.result_int();
    refusal.failure->statusText = std::string(response.reason());
    if (auto date = response.find(beast::http::field::date); date != response.end())
      refusal.failure->date = std::string(date->value());
    for (const auto& field : response) {
      refusal.failure->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return refusal;
  }
  if (ec) return failed(OpenStep::Upgrade, server, ec);

  cancel->stream = nullptr;
  tcpStream.expires_never();
  opening.connection = SecureWebSocketConnection{std::move(tls).value(), std::move(stream), response.result_int()};
  return opening;
}

}  // namespace ovantra::net
