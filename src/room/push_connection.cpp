#include "room/push_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "log/log.hpp"
#include "room/push_address.hpp"
#include <strings.h>

namespace ovantra::room {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

PushConnection::PushConnection() : heartbeatTimer(io), watchdogTimer(io) {}

PushConnection::~PushConnection() {
  if (!ws) return;
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

namespace {

// Our own words for a failed opening; the room passes them on as they are.
Error openError(const net::OpenFailure& failure) {
  if (failure.timedOut) return Error{"websocket: handshake " + failure.reason, 0, ErrorKind::Timeout};
  switch (failure.step) {
    case net::OpenStep::Setup:
      return Error{failure.reason, 0, failure.reason == "cancelled" ? ErrorKind::Cancelled : ErrorKind::Failed};
    case net::OpenStep::Resolve:
      return Error{"websocket: resolve " + failure.where + ": " + failure.reason};
    case net::OpenStep::Connect:
      return Error{"websocket: connect " + failure.where + ": " + failure.reason};
    case net::OpenStep::Tunnel:
      return Error{"proxy: " + failure.reason, static_cast<int>(failure.status)};
    case net::OpenStep::Tls:
      return Error{"websocket: TLS handshake: " + failure.reason};
    case net::OpenStep::Upgrade:
      if (failure.status != 0) {
        return Error{"websocket: bad handshake (status " + std::to_string(failure.status) + ")",
                     static_cast<int>(failure.status), ErrorKind::Refused};
      }
      return Error{"websocket: handshake: " + failure.reason};
  }
  return Error{failure.reason};
}

std::string headerValue(const net::OpenFailure& failure, std::string_view name) {
  for (const auto& [field, value] : failure.headers) {
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

}  // namespace

Result<PushConnection::Opened> PushConnection::open(const Options& options) {
  Result<net::SecureUrl> parsed = net::parseSecureUrl(options.url);
  if (!parsed) return Error{"websocket: " + parsed.error().message};

  std::unique_ptr<PushConnection> connection(new PushConnection());
  net::SecureWebSocketOptions open;
  open.extraCaFile = options.extraCaFile;
  // One limit for the whole opening: resolving, connecting, the proxy tunnel, TLS and upgrade.
  open.timeLimit = options.handshakeLimit;
  open.stop = options.stop;
  open.decorate = [headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  };
  net::SecureWebSocketOpening opening = net::connectSecureWebSocket(connection->io, parsed.value(), open);
  if (!opening) {
    const net::OpenFailure& failure = *opening.failure;
    if (options.serviceRefusalWords && failure.step == net::OpenStep::Upgrade && failure.status != 0) {
      return Error{describeRefusal(failure.status, headerValue(failure, "handshake-status"),
                                   headerValue(failure, "handshake-msg")),
                   static_cast<int>(failure.status), ErrorKind::Refused};
    }
    return openError(failure);
  }

  connection->tls = std::move(opening.connection.tls);
  connection->ws = std::move(opening.connection.stream);
  connection->ws->binary(true);
  // Like the service's own web client: no limit on the size of a pushed message.
  connection->ws->read_message_max(0);
  connection->keepRunning.emplace(connection->io.get_executor());
  PushConnection* self = connection.get();
  self->noteArrival();
  self->ws->control_callback([self](websocket::frame_type, beast::string_view) { self->noteArrival(); });
  return Opened{std::move(connection), opening.connection.status};
}

bool PushConnection::moveIoLocked(IoPhase from, IoPhase to) {
  if (ioPhase != from) return false;
  ioPhase = to;
  return true;
}

bool PushConnection::post(std::function<void()> work) {
  std::lock_guard lock(ioMutex);
  if (ioPhase == IoPhase::Finished) return false;
  asio::post(io, std::move(work));
  return true;
}

void PushConnection::noteArrival() { lastArrivalTicks.store(clock->now().time_since_epoch().count()); }

void PushConnection::runIo(const std::atomic<bool>& runningFlag, std::chrono::milliseconds heartbeatPeriod,
                           std::string heartbeat, Watchdog watchdog) {
  {
    std::lock_guard lock(ioMutex);
    if (!moveIoLocked(IoPhase::NotStarted, IoPhase::Running)) return;  // abandoned
  }
  running = &runningFlag;
  period = heartbeatPeriod;
  heartbeatFrame = std::move(heartbeat);
  silenceLimit = watchdog.limit;
  if (watchdog.clock) clock = std::move(watchdog.clock);
  asio::post(io, [this] {
    noteArrival();  // the watchdog counts from here, on its own clock
    startRead();
    heartbeatTick();
    if (silenceLimit.count() > 0) watchdogTick();
  });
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

// Looks every second (of real time, so that a test's clock can jump) whether the silence has
// lasted too long; then closes the socket, which fails the read: the room reports Lost.
void PushConnection::watchdogTick() {
  if (socketClosed || readerLeft) return;
  const auto last = SteadyTime(Duration(lastArrivalTicks.load()));
  if (clock->now() - last >= silenceLimit) {
    log::line("push connection: nothing arrived for " + net::describeDuration(silenceLimit) + "; closing it");
    (void)closeSocket();
    return;
  }
  watchdogTimer.expires_after(std::chrono::seconds(1));
  watchdogTimer.async_wait([this](const error_code& ec) {
    if (!ec) watchdogTick();
  });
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
  ws->async_write(asio::buffer(writes.front().bytes), [this](const error_code& ec, size_t) {
    PendingWrite finished = std::move(writes.front());
    writes.pop_front();
    finished.done(ec);
    writeNext();
  });
}

void PushConnection::startRead() {
  ws->async_read(readBuffer, [this](const error_code& ec, size_t) {
    if (!ec) noteArrival();
    {
      std::lock_guard lock(inboxMutex);
      if (ec) {
        inbox.emplace_back(Error{ec.message()});
        readEnded = true;
      } else {
        inbox.emplace_back(beast::buffers_to_string(readBuffer.data()));
      }
    }
    readBuffer.clear();
    inboxReady.notify_one();
    if (!ec && !readerLeft) startRead();
  });
}

Result<std::string> PushConnection::nextMessage() {
  std::unique_lock lock(inboxMutex);
  inboxReady.wait(lock, [this] { return !inbox.empty() || readEnded; });
  if (inbox.empty()) return Error{"websocket: connection closed"};
  Result<std::string> message = std::move(inbox.front());
  inbox.pop_front();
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
  watchdogTimer.cancel();
  error_code ec;
  beast::get_lowest_layer(*ws).socket().close(ec);
  if (ec) return Error{ec.message()};
  return {};
}

Status PushConnection::close() {
  auto closed = std::make_shared<std::promise<Status>>();
  std::future<Status> result = closed->get_future();
  {
    std::lock_guard lock(ioMutex);
    // No I/O thread runs (yet, or any more), so the stream is ours to close here; one that
    // starts later finds it closed.
    if (ioPhase != IoPhase::Running) return closeSocket();
    asio::post(io, [this, closed] { closed->set_value(closeSocket()); });
  }
  return result.get();
}

void PushConnection::abandon() {
  std::lock_guard lock(ioMutex);
  ioPhase = IoPhase::Finished;
  keepRunning.reset();
}

void PushConnection::finishIfIdle() {
  if (!readerLeft || !heartbeatStopped || writing || !writes.empty()) return;
  watchdogTimer.cancel();
  std::lock_guard lock(ioMutex);
  if (!moveIoLocked(IoPhase::Running, IoPhase::Finished)) return;
  keepRunning.reset();
}

}  // namespace ovantra::room
