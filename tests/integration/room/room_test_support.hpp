#pragma once
// Shared by the room's integration tests: a recording context and speech, log-line helpers, a
// CONNECT proxy on loopback, and a fixture that points a room at the fake live site.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/clip_publisher.hpp"
#include "app/responder.hpp"
#include "connect_proxy.hpp"
#include "fake_live.hpp"
#include "log/log.hpp"
#include "room/room.hpp"
#include "app/page_events.hpp"

namespace ovantra::room::testing {

using namespace std::chrono_literals;
using ovantra::testing::FakeLive;

// Waits on a condition with a deadline; every recorder below notifies it.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex);
      ++version;
    }
    changed.notify_all();
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    for (;;) {
      uint64_t seen = version;
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      changed.wait_until(lock, std::min(deadline, now + 50ms), [&] { return version != seen; });
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t version = 0;
};

class RecordingContext : public app::PageEvents {
 public:
  explicit RecordingContext(Signal& signal) : signal(signal) {}
  void emit(const std::string& name, const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mutex);
      std::string entry = name;
      for (const std::string& arg : args) entry += " " + arg;
      events.push_back(entry);
    }
    signal.notify();
  }
  // The clips' own announcements and the queue's state are the speech queue's concern; the room
  // tests count the audio file's announcements only.
  void emitJson(const std::string&, const std::string&) override {}
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }

 private:
  Signal& signal;
  std::mutex mutex;
  std::vector<std::string> events;
};

struct Utterance {
  std::string text;
  std::string voice;
  size_t eventsBefore;  // page events emitted before this speech started
  bool operator==(const Utterance&) const = default;
};

// The room's speech: records each text; a test may hook in to block or look around.
class RecordingSpeech {
 public:
  RecordingSpeech(Signal& signal, RecordingContext& context) : signal(signal), context(context) {}
  std::function<void(const std::string&)> hook;  // runs on the speaking thread, before recording
  void speak(const std::string& text, const std::string& voice) {
    size_t before = context.all().size();
    if (hook) hook(text);
    {
      std::lock_guard lock(mutex);
      utterances.push_back({text, voice, before});
    }
    signal.notify();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> result;
    for (const Utterance& u : utterances) result.push_back(u.text);
    return result;
  }
  std::vector<Utterance> all() {
    std::lock_guard lock(mutex);
    return utterances;
  }

 private:
  Signal& signal;
  RecordingContext& context;
  std::mutex mutex;
  std::vector<Utterance> utterances;
};

// The lines of a captured stream; log lines lose their date/time prefix (checked to be there).
std::vector<std::string> linesOf(const std::string& text, bool stripLogPrefix);

using ovantra::testing::ConnectProxy;
using ovantra::testing::ProxyEnvironment;

class RoomTest : public ::testing::Test {
 protected:
  RoomTest();
  void TearDown() override;

  // A room for web id 123 at the fake, internal id 456 unless the page says otherwise.
  RoomSettings settings(std::chrono::milliseconds heartbeatPeriod = 60s);
  // The program's own answer to the room's reports, with plain templates ("chat <nick> <msg>",
  // "gift <nick> <gift>", "like <nick> <total>", "enter <nick>"), speaking into `speech` through
  // a speech queue and announcing on `context`. `beforeChat` runs first, on the room's read thread.
  std::shared_ptr<RoomListener> listener();
  Result<std::shared_ptr<Room>> makeRoom(const std::string& path = "/123",
                                         std::chrono::milliseconds heartbeatPeriod = 60s);
  // makeRoom + Connect, asserting both worked; the room is kept in `room`.
  void connect(std::chrono::milliseconds heartbeatPeriod = 60s);

  // Console lines of the room; the templates' own "tmpl:" lines are left out.
  std::vector<std::string> consoleLines();
  std::vector<std::string> logLines() { return linesOf(capture->err(), true); }
  // Frames the fake received that are not heartbeats.
  std::vector<ovantra::testing::ReceivedFrame> nonHeartbeats();
  std::vector<ovantra::testing::ReceivedFrame> heartbeats();

  ProxyEnvironment proxyEnvironment;  // no proxy from the machine leaks into a test
  FakeLive fake;
  std::unique_ptr<log::Capture> capture = std::make_unique<log::Capture>();
  Signal signal;
  std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>(signal);
  RecordingSpeech speech{signal, *context};
  std::function<void(const ChatEvent&)> beforeChat;
  std::filesystem::path audioFolder;
  std::shared_ptr<speech::SpeechQueue> queue;
  speech::SourceId sources = 0;
  std::shared_ptr<Room> room;
};

inline const std::string kHeartbeat("\x3a\x02\x62\x68", 4);

}  // namespace ovantra::room::testing
