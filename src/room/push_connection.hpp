#pragma once
// The push WebSocket of one room, owned by one I/O thread.
// open() runs the handshake on the caller's thread. Afterwards runIo() is the body of the room's
// I/O thread; every other call may come from any thread and hands its work to that thread, so
// the Beast stream is only ever touched by one thread at a time. runIo() returns once the
// reader said it is gone, the heartbeat has stopped and no write is pending.
//
// The I/O thread keeps one read outstanding at all times and queues what arrives for the read
// thread: the service's pings are answered (by the WebSocket layer, during a read) also while the
// read thread is busy, and the service drops clients that leave its pings unanswered.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/secure_websocket.hpp"
#include "base/clock.hpp"

namespace ovantra::room {

class PushConnection {
 public:
  struct Options {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // replace the handshake's own of the same name
    std::string extraCaFile;
    std::chrono::milliseconds handshakeLimit{std::chrono::seconds(45)};
    // A refused upgrade in the service's own words (see describeRefusal), not the WebSocket
    // layer's.
    bool serviceRefusalWords = false;
    std::stop_token stop;  // ends the opening at once
  };
  // Closes a connection on which nothing at all arrived for `limit` (0: never).
  struct Watchdog {
    std::chrono::milliseconds limit{0};
    std::shared_ptr<const Clock> clock;  // null: the steady clock
  };
  struct Opened {
    std::unique_ptr<PushConnection> connection;
    unsigned status = 0;  // HTTP status of the handshake answer (101)
  };
  // Connects (through the environment's proxy, if any), verifies TLS and upgrades to WebSocket
  // within the time limit. A handshake answered with anything but 101 is an error.
  static Result<Opened> open(const Options& options);

  ~PushConnection();
  PushConnection(const PushConnection&) = delete;
  PushConnection& operator=(const PushConnection&) = delete;

  // The I/O thread's body. Sends a heartbeat at once and then `period` after each one ended, for
  // as long as `running` is true.
  void runIo(const std::atomic<bool>& running, std::chrono::milliseconds period, std::string heartbeatFrame,
             Watchdog watchdog);

  // Read thread: asks for the next data message and waits for it (text and binary alike).
  Result<std::string> nextMessage();
  // Read thread: writes one binary message and waits until it is written or failed.
  Status write(std::string bytes);
  // Read thread, last call: the reader asks for nothing more.
  void readerGone();

  // When no I/O thread will ever run (it could not be started): later calls work without it.
  void abandon();

  // Any thread: closes the TCP connection at once, without a WebSocket close frame. Pending and
  // later reads and writes fail (also those of an I/O thread that starts afterwards). Returns the
  // result of closing the socket.
  Status close();

 private:
  struct PendingWrite {
    std::string bytes;
    std::function<void(const boost::system::error_code&)> done;
  };
  PushConnection();

  // Posts `work` to the I/O thread; false when the I/O thread has finished for good.
  bool post(std::function<void()> work);
  void queueWrite(std::string bytes, std::function<void(const boost::system::error_code&)> done);
  void writeNext();
  void startRead();
  void noteArrival();
  void watchdogTick();
  void heartbeatTick();
  Status closeSocket();
  void finishIfIdle();

  boost::asio::io_context io;
  // Set once open() has succeeded; the context outlives the stream.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<net::SecureWebSocket> ws;
  boost::asio::steady_timer heartbeatTimer;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;

  // Touched only on the I/O thread.
  boost::beast::flat_buffer readBuffer;
  std::deque<PendingWrite> writes;
  bool writing = false;
  bool heartbeatStopped = false;
  bool readerLeft = false;
  bool socketClosed = false;
  const std::atomic<bool>* running = nullptr;
  std::chrono::milliseconds period{0};
  std::string heartbeatFrame;

  // The I/O thread's life: NotStarted until runIo(), Running, then Finished for good (also when
  // abandoned). Guarded by ioMutex; posting happens under it so nothing is posted to a finished
  // thread, and a close before runIo() closes the socket itself.
  enum class IoPhase { NotStarted, Running, Finished };
  std::mutex ioMutex;
  IoPhase ioPhase = IoPhase::NotStarted;
  // The one place where the I/O thread's phase changes; false when it was not in `from`.
  bool moveIoLocked(IoPhase from, IoPhase to);

  // The one received message (or read error) waiting for the read thread.
  std::mutex inboxMutex;
  std::condition_variable inboxReady;
  std::deque<Result<std::string>> inbox;
  bool readEnded = false;  // the last queued result was a failed read; nothing more comes

  // When anything last arrived (control frames included), on the watchdog's clock.
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  std::atomic<std::chrono::steady_clock::rep> lastArrivalTicks{0};
  std::chrono::milliseconds silenceLimit{0};
  boost::asio::steady_timer watchdogTimer;  // I/O thread
};

}  // namespace ovantra::room
