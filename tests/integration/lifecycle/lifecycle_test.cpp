// A room's whole life through App, against the fake live site: what goes wrong on the network,
// the states the page is told, how many handshakes the service sees, and what is spoken.
// The backoff and the watchdog run on a manual clock; the test moves it.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "fake_live.hpp"
#include "log/log.hpp"
#include "room/push_address.hpp"
#include "app/page_events.hpp"

namespace ovantra::app {
namespace {

using namespace std::chrono_literals;
using testing::CloseMode;
using testing::FakeLive;
using testing::FakeLiveOptions;
using testing::FakeWire;
using testing::PageReply;

constexpr auto kDeadline = 20s;

// The page's view: every "room-state" in order.
class PageContext : public app::PageEvents {
 public:
  void emit(const std::string&, const std::vector<std::string>&) override {}
  void emitJson(const std::string& name, const std::string& argumentsJson) override {
    if (name != "room-state") return;
    auto status = nlohmann::json::parse(argumentsJson).at(0);
    std::string entry = status.at("state").get<std::string>();
    if (entry == "reconnecting") entry += " " + std::to_string(status.at("attempt").get<int>());
    {
      std::lock_guard lock(mutex);
      states.push_back(entry);
    }
    changed.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex);
    return states;
  }
  bool waitForLast(const std::string& state) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return !states.empty() && states.back() == state; });
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states;
};

FakeLiveOptions fakeOptions() {
  FakeLiveOptions options;
  options.internalId = "456";
  options.wire = FakeWire::Current;
  options.pageUserUniqueId = "7412345678901234567";
  return options;
}

// The room page on one fake, the push endpoint on another (so that the push side can go away
// entirely: a refused TCP connection).
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    push = std::make_unique<FakeLive>(fakeOptions());
    pushPort = push->port();
    Endpoints endpoints;
    endpoints.wire = WireProfile::Current;
    endpoints.liveOrigin = site.origin();
    endpoints.pushHost = push->pushHost();
    endpoints.extraCaFile = site.caFile();
    room::RoomSettings settings;
    settings.endpoints = endpoints;
    settings.signer = [this](const room::SignRequest& request, std::stop_token stop) -> Result<std::string> {
      ++signatures;
      if (holdSigning) {
        signingEntered.release();
        std::mutex m;
        std::condition_variable_any wake;
        std::unique_lock lock(m);
        wake.wait(lock, stop, [] { return false; });
        return Error{"签名已取消"};
      }
      return FakeLive::expectedSignature(request.stubMd5);
    };
    settings.clock = clock;
    // A file per case: ctest runs the cases side by side. (A parameterised case's name has a '/'.)
    std::string caseName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(caseName.begin(), caseName.end(), '/', '-');
    settings.visitorIdFile = std::filesystem::absolute("lifecycle-visitor-" + caseName + ".json").string();
    auto synthesize = [this](const speech::SynthesisRequest& request) -> Result<std::string> {
      std::lock_guard lock(spokenMutex);
      spoken.push_back(request.text);
      return std::string("audio");
    };
    LifecycleOptions lifecycle{true, clock, [] { return 0.0; }};
    app = std::make_unique<App>(endpoints, newRoomResolver(settings), synthesize, speech::QueuePolicy{}, lifecycle);
    app->startup(page);
  }
  void TearDown() override {
    if (app) app->Disconnect();
    app.reset();
  }

  // Moves the clock on, step by step, until the page hears `state` (or gives up). A single jump
  // could come before the supervisor starts its wait, which then counts from after the jump.
  bool advanceUntil(const std::string& state, Duration step = 41s) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto all = page->all();
      if (!all.empty() && all.back() == state) return true;
      clock->advance(step);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> spokenTexts() {
    std::lock_guard lock(spokenMutex);
    return spoken;
  }
  size_t handshakes() const { return push ? push->handshakes().size() : 0; }

  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void reset() {
      std::lock_guard lock(mutex);
      open = false;
    }
    void release() {
      std::lock_guard lock(mutex);
      open = true;
      cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = kDeadline) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, timeout, [this] { return open; });
    }
  };

  FakeLive site{fakeOptions()};
  std::unique_ptr<FakeLive> push;
  unsigned short pushPort = 0;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PageContext> page = std::make_shared<PageContext>();
  std::atomic<int> signatures{0};
  std::atomic<bool> holdSigning{false};
  Gate signingEntered;
  std::mutex spokenMutex;
  std::vector<std::string> spoken;
  std::unique_ptr<App> app;
  log::Capture quiet;
};

const std::string kSettings = R"({"roomId":"123","voice":"v","chatMsg":"{{.Msg}}"})";

struct FaultCase {
  const char* name;
  // Breaks the live connection; returns what must be undone before the room can come back.
  std::function<std::function<void()>(LifecycleTest&)> fault;
  std::vector<std::string> states;  // after connecting, live
  size_t handshakes;                // in all, the first one included
};

class Faults : public LifecycleTest, public ::testing::WithParamInterface<FaultCase> {
 public:
  // Reaches the fixture's insides from the cases' lambdas.
  FakeLive& sitePage() { return site; }
  std::unique_ptr<FakeLive>& pushEndpoint() { return push; }
  unsigned short port() const { return pushPort; }
  ManualClock& manualClock() { return *clock; }
};

TEST_P(Faults, TheRoomComesBackWithoutANoticeAndTheReplyGoesOn) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(app->Connect(kSettings));
  ASSERT_TRUE(push->waitUntil([&] { return push->pushClientCount() == 1; }));
  std::function<void()> repair = c.fault(static_cast<LifecycleTest&>(*this));
  ASSERT_TRUE(page->waitForLast("reconnecting 1")) << ::testing::PrintToString(page->all());
  // Let the failing tries happen, then repair, then let the next try succeed.
  const int failing = static_cast<int>(c.states.size()) - 2;
  for (int attempt = 2; attempt <= failing + 1; ++attempt) {
    ASSERT_TRUE(advanceUntil("reconnecting " + std::to_string(attempt))) << ::testing::PrintToString(page->all());
  }
  if (repair) repair();
  // Small steps from here: the next try is due within the backoff's 36 s, and a step of 41 s
  // taken just after the room came back would starve a silent connection's watchdog again.
  ASSERT_TRUE(advanceUntil("live", 2s)) << ::testing::PrintToString(page->all());

  std::vector<std::string> expected = {"connecting", "live"};
  expected.insert(expected.end(), c.states.begin(), c.states.end());
  EXPECT_EQ(page->all(), expected);
  EXPECT_EQ(handshakes(), c.handshakes);
  EXPECT_GE(signatures.load(), 2) << "a reconnect signs anew";

  // The replies go on, and only the streamer's own Connect was announced.
  ASSERT_TRUE(push->waitUntil([&] { return push->pushClientCount() == 1; }));
  push->push(testing::buildPushFrame({{"WebcastChatMessage", testing::chatPayload("A", "still here")}}));
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (spokenTexts().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(spokenTexts(), (std::vector<std::string>{"已连接到房间123", "still here"}));
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Faults,
    ::testing::Values(
        FaultCase{"DropMidFrame",
                  [](LifecycleTest& t) {
                    static_cast<Faults&>(t).pushEndpoint()->closePushClients(CloseMode::MidFrame);
                    return std::function<void()>();
                  },
                  {"reconnecting 1", "live"},
                  2},
        FaultCase{"Stall",
                  [](LifecycleTest& t) {
                    auto& f = static_cast<Faults&>(t);
                    f.pushEndpoint()->setSilent(true);  // nothing arrives, not even a ping
                    f.manualClock().advance(41s);       // the watchdog's 40 s
                    return std::function<void()>([&f] { f.pushEndpoint()->setSilent(false); });
                  },
                  {"reconnecting 1", "live"},
                  2},
        FaultCase{"HandshakeRefusedThreeTimes",
                  [](LifecycleTest& t) {
                    auto& f = static_cast<Faults&>(t);
                    f.pushEndpoint()->refuseHandshakes(3);
                    f.pushEndpoint()->closePushClients(CloseMode::TcpClose);
                    return std::function<void()>();
                  },
                  {"reconnecting 1", "reconnecting 2", "reconnecting 3", "reconnecting 4", "live"},
                  5},
        FaultCase{"RoomPage500Then200",
                  [](LifecycleTest& t) {
                    auto& f = static_cast<Faults&>(t);
                    f.sitePage().setPage("/123", PageReply{500, "upstream error", {}, ""});
                    f.pushEndpoint()->closePushClients(CloseMode::TcpClose);
                    return std::function<void()>([&f] {
                      f.sitePage().setPage("/123", PageReply{200, FakeLive::defaultPage("456") + FakeLive::signingScript(),
                                                             {"ttwid=t; Path=/"}, ""});
                    });
                  },
                  {"reconnecting 1", "reconnecting 2", "live"},
                  2},
        FaultCase{"PushEndpointRefusesTcp",
                  [](LifecycleTest& t) {
                    auto& f = static_cast<Faults&>(t);
                    f.pushEndpoint().reset();  // nothing listens on the port any more
                    return std::function<void()>([&f] {
                      FakeLiveOptions options = fakeOptions();
                      options.port = f.port();
                      f.pushEndpoint() = std::make_unique<FakeLive>(options);
                    });
                  },
                  {"reconnecting 1", "reconnecting 2", "live"},
                  1}),  // the new push fake has seen one handshake
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, DisconnectInEachStateStopsEverythingAtOnce) {
  // Connecting: the Disconnect ends the signing under way; the Connect answers false.
  holdSigning = true;
  auto connecting = std::async(std::launch::async, [this] { return app->Connect(kSettings); });
  ASSERT_TRUE(signingEntered.wait());
  app->Disconnect();
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(page->all(), (std::vector<std::string>{"connecting", "stopped"}));
  EXPECT_EQ(handshakes(), 0u);
  EXPECT_TRUE(spokenTexts().empty());

  // Live.
  holdSigning = false;
  ASSERT_TRUE(app->Connect(kSettings));
  app->Disconnect();
  EXPECT_EQ(app->State().state, app::Lifecycle::Stopped);
  EXPECT_TRUE(push->waitUntil([&] { return push->pushClientCount() == 0; }));

  // Reconnecting, waiting out the backoff.
  ASSERT_TRUE(app->Connect(kSettings));
  push->closePushClients(CloseMode::TcpClose);
  ASSERT_TRUE(page->waitForLast("reconnecting 1"));
  const size_t before = handshakes();
  app->Disconnect();
  EXPECT_EQ(page->all().back(), "stopped");
  clock->advance(120s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handshakes(), before) << "no try after the Disconnect";

  // Reconnecting, while the new signature is being made.
  ASSERT_TRUE(app->Connect(kSettings));
  holdSigning = true;
  signingEntered.reset();
  push->closePushClients(CloseMode::TcpClose);
  ASSERT_TRUE(page->waitForLast("reconnecting 1"));
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!signingEntered.wait(20ms) && std::chrono::steady_clock::now() < end) clock->advance(41s);
  ASSERT_TRUE(signingEntered.wait(0ms));
  app->Disconnect();
  EXPECT_EQ(page->all().back(), "stopped");

  // Each live session spoke its connect notice once and its disconnect notice once.
  std::vector<std::string> notices;
  for (const std::string& text : spokenTexts()) notices.push_back(text);
  EXPECT_EQ(notices, (std::vector<std::string>{"已连接到房间123", "连接已断开", "已连接到房间123", "连接已断开",
                                               "已连接到房间123", "连接已断开"}));
}

TEST_F(LifecycleTest, WithAutoReconnectOffADropStaysADropAndTheWatchdogSleeps) {
  ASSERT_TRUE(app->Connect(R"({"roomId":"123","voice":"v","autoReconnect":false})"));
  push->setSilent(true);
  clock->advance(120s);  // no watchdog: a silent connection waits, as it always did
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(push->pushClientCount(), 1u);
  push->setSilent(false);
  push->closePushClients(CloseMode::TcpClose);
  ASSERT_TRUE(page->waitForLast("failed"));
  clock->advance(120s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handshakes(), 1u) << "no retry";
  // The dropped room is still the current one: Disconnect speaks its notice.
  app->Disconnect();
  EXPECT_EQ(spokenTexts(), (std::vector<std::string>{"已连接到房间123", "连接已断开"}));
  EXPECT_EQ(page->all(), (std::vector<std::string>{"connecting", "live", "failed", "stopped"}));
}

#ifdef _WIN32
int threadCount() {
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}
int descriptorCount() {
  DWORD handles = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}
#else
int countEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}
int threadCount() { return countEntries("/proc/self/task"); }
int descriptorCount() { return countEntries("/proc/self/fd"); }
#endif

// Threads and descriptors after many drops and reconnects are what they were after the first.
TEST_F(LifecycleTest, ManyDropsLeaveNoThreadOrDescriptorBehind) {
  const char* configured = std::getenv("OVANTRA_LIFECYCLE_CYCLES");
  const int cycles = configured ? std::atoi(configured) : 200;
  ASSERT_TRUE(app->Connect(kSettings));
  auto cycle = [&] {
    const size_t before = handshakes();
    push->closePushClients(CloseMode::TcpClose);
    ASSERT_TRUE(page->waitForLast("reconnecting 1"));
    ASSERT_TRUE(advanceUntil("live", 2s));  // past the first step of the backoff
    ASSERT_TRUE(push->waitUntil([&] { return push->pushClientCount() == 1 && handshakes() == before + 1; }));
  };
  auto settle = [] { std::this_thread::sleep_for(300ms); };  // the retired room's threads end
  cycle();
  settle();
  const int threads = threadCount();
  const int descriptors = descriptorCount();
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) cycle();
  settle();
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(descriptorCount(), descriptors);
}

}  // namespace
}  // namespace ovantra::app
