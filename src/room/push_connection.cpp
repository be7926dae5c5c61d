#include "room/push_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "log/log.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "protobuf/frame.hpp"

namespace ovantra::room {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

PushConnection::PushConnection(std::shared_ptr<asio::ssl::context> tlsContext)
    : tls(std::move(tlsContext)), ws(io, *tls), heartbeatTimer(io) {}

PushConnection::~PushConnection() {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

Result<PushConnection::Opened> PushConnection::open(const Options& options) {
  Result<net::SecureUrl> parsed = net::parseSecureUrl(options.url);
  if (!parsed) return Error{"websocket: " + parsed.error().message};
  const net::SecureUrl& url = parsed.value();
  Result<std::shared_ptr<asio::ssl::context>> tlsContext = net::makeClientTlsContext(options.extraCaFile);
  if (!tlsContext) return tlsContext.error();
  Result<std::optional<net::HttpProxy>> proxy = net::proxyFor(url.host, url.port);
  if (!proxy) return proxy.error();

  std::unique_ptr<PushConnection> connection(new PushConnection(tlsContext.value()));
  asio::io_context& io = connection->io;
  Stream& ws = connection->ws;
  asio::ip::tcp::socket& socket = beast::get_lowest_layer(ws).socket();
  asio::ip::tcp::resolver resolver(io);

  // One limit for the whole opening: resolving, connecting, the proxy tunnel, TLS and upgrade.
  bool timedOut = false;
  asio::steady_timer deadline(io);
  deadline.expires_after(options.handshakeLimit);
  deadline.async_wait([&](const error_code& ec) {
    if (ec) return;
    timedOut = true;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });

  // Runs one asynchronous step on this thread until it completes (the deadline may fire meanwhile).
  auto step = [&](auto start) {
    error_code result;
    bool done = false;
    start([&](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done && io.run_one() != 0) {
    }
    return result;
  };

  auto attempt = [&]() -> Result<unsigned> {
    const std::string& dialHost = proxy.value() ? proxy.value()->host : url.host;
    const std::string& dialPort = proxy.value() ? proxy.value()->port : url.port;
    asio::ip::tcp::resolver::results_type endpoints;
    error_code ec = step([&](auto handler) {
      resolver.async_resolve(dialHost, dialPort,
                             [handler, &endpoints](const error_code& e, asio::ip::tcp::resolver::results_type r) {
                               endpoints = std::move(r);
                               handler(e);
                             });
    });
    if (ec) return Error{"websocket: resolve " + dialHost + ": " + ec.message()};
    ec = step([&](auto handler) { beast::get_lowest_layer(ws).async_connect(endpoints, handler); });
    if (ec) return Error{"websocket: connect " + dialHost + ":" + dialPort + ": " + ec.message()};
    if (proxy.value()) {
      Status tunnel;
      ec = step([&](auto handler) {
        net::asyncConnectTunnel(socket, *proxy.value(), url.host, url.port, [handler, &tunnel](Status s) {
          tunnel = std::move(s);
          handler(error_code{});
        });
      });
      if (!tunnel) return tunnel.error();
    }
    // SNI for names (not for address literals), and the certificate must name the host.
    error_code notAnAddress;
    asio::ip::make_address(url.host, notAnAddress);
    if (notAnAddress && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
      return Error{"websocket: cannot set the TLS server name"};
    }
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host), ec);
    if (ec) return Error{"websocket: " + ec.message()};
    ec = step([&](auto handler) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, handler); });
    if (ec) return Error{"websocket: TLS handshake: " + ec.message()};

    std::vector<std::pair<std::string, std::string>> headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    ec = step([&](auto handler) { ws.async_handshake(response, url.hostHeader(), url.target, handler); });
    if (ec) {
      unsigned status = response.result_int();
      if (status != 0 && status != 101) {
        return Error{"websocket: bad handshake (status " + std::to_string(status) + ")", static_cast<int>(status)};
      }
      return Error{"websocket: handshake: " + ec.message()};
    }
    return response.result_int();
  };

  Result<unsigned> status = attempt();
  if (!status && timedOut) {
    status = Error{"websocket: handshake timed out after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.handshakeLimit).count()) +
                   " s"};
  }
  // Let the deadline and anything cancelled finish here, so the I/O thread starts from scratch.
  deadline.cancel();
  resolver.cancel();
  io.run();
  io.restart();
  if (!status) return status.error();

  ws.binary(true);
  // Like the service's own web client: no limit on the size of a pushed message.
  ws.read_message_max(0);
  connection->keepRunning.emplace(io.get_executor());
  return Opened{std::move(connection), status.value()};
}

bool PushConnection::post(std::function<void()> work) {
  std::lock_guard lock(ioMutex);
  if (ioFinished) return false;
  asio::post(io, std::move(work));
  return true;
}

void PushConnection::runIo(const std::atomic<bool>& runningFlag, std::chrono::milliseconds heartbeatPeriod) {
  running = &runningFlag;
  period = heartbeatPeriod;
  heartbeatFrame = protobuf::buildHeartbeat();
  asio::post(io, [this] { heartbeatTick(); });
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::line(std::string("push connection: ") + e.what());
    } catch (...) {
      log::line("push connection: unknown failure");
    }
  }
}

void PushConnection::heartbeatTick() {
  if (!running->load()) {
    log::console("已关闭的连接");
    heartbeatStopped = true;
    finishIfIdle();
    return;
  }
  queueWrite(heartbeatFrame, [this](const error_code& ec) {
    if (ec) {
      log::line(ec.message());
      heartbeatStopped = true;
      finishIfIdle();
      return;
    }
    // Closed while this write was finishing: nothing would cancel the wait any more.
    if (socketClosed) return heartbeatTick();
    // The period runs from the end of this write; Disconnect cancels the wait to end it early.
    heartbeatTimer.expires_after(period);
    heartbeatTimer.async_wait([this](const error_code&) { heartbeatTick(); });
  });
}

void PushConnection::queueWrite(std::string bytes, std::function<void(const error_code&)> done) {
  writes.push_back({std::move(bytes), std::move(done)});
  if (!writing) writeNext();
}

void PushConnection::writeNext() {
  if (writes.empty()) {
    writing = false;
    finishIfIdle();
    return;
  }
  writing = true;
  ws.async_write(asio::buffer(writes.front().bytes), [this](const error_code& ec, size_t) {
    PendingWrite finished = std::move(writes.front());
    writes.pop_front();
    finished.done(ec);
    writeNext();
  });
}

void PushConnection::startRead() {
  ws.async_read(readBuffer, [this](const error_code& ec, size_t) {
    std::optional<Result<std::string>> result;
    if (ec) {
      result.emplace(Error{ec.message()});
    } else {
      result.emplace(beast::buffers_to_string(readBuffer.data()));
    }
    readBuffer.clear();
    {
      std::lock_guard lock(inboxMutex);
      inbox = std::move(result);
    }
    inboxReady.notify_one();
  });
}

Result<std::string> PushConnection::nextMessage() {
  if (!post([this] { startRead(); })) return Error{"websocket: connection closed"};
  std::unique_lock lock(inboxMutex);
  inboxReady.wait(lock, [this] { return inbox.has_value(); });
  Result<std::string> message = std::move(*inbox);
  inbox.reset();
  return message;
}

Status PushConnection::write(std::string bytes) {
  auto written = std::make_shared<std::promise<error_code>>();
  std::future<error_code> result = written->get_future();
  bool posted = post([this, bytes = std::move(bytes), written]() mutable {
    queueWrite(std::move(bytes), [written](const error_code& ec) { written->set_value(ec); });
  });
  if (!posted) return Error{"websocket: connection closed"};
  error_code ec = result.get();
  if (ec) return Error{ec.message()};
  return {};
}

void PushConnection::readerGone() {
  post([this] {
    readerLeft = true;
    finishIfIdle();
  });
}

Status PushConnection::closeSocket() {
  socketClosed = true;
  heartbeatTimer.cancel();
  error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
  if (ec) return Error{ec.message()};
  return {};
}

Status PushConnection::close() {
  auto closed = std::make_shared<std::promise<Status>>();
  std::future<Status> result = closed->get_future();
  {
    std::lock_guard lock(ioMutex);
    // Nothing runs on the I/O thread any more, so the stream is ours to close here.
    if (ioFinished) return closeSocket();
    asio::post(io, [this, closed] { closed->set_value(closeSocket()); });
  }
  return result.get();
}

void PushConnection::abandon() {
  std::lock_guard lock(ioMutex);
  ioFinished = true;
  keepRunning.reset();
}

void PushConnection::finishIfIdle() {
  if (!readerLeft || !heartbeatStopped || writing || !writes.empty()) return;
  std::lock_guard lock(ioMutex);
  if (ioFinished) return;
  ioFinished = true;
  keepRunning.reset();
}

}  // namespace ovantra::room
