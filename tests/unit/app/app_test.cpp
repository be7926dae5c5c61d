// App against scripted rooms: what Connect prints and answers, the order in which it replaces a
// room, and how it behaves when calls overlap.

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "test_support.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

using namespace std::chrono_literals;
using ovantra::testing::Gate;
constexpr auto kDeadline = 30s;
constexpr const char* kOrigin = "https://live.test";

// Everything the scripted rooms and the resolver do, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex);
    return entries;
  }
  bool waitFor(const std::string& entry, long times = 1) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline,
                            [&] { return std::count(entries.begin(), entries.end(), entry) >= times; });
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
};

// Connects like a real room: it reports Connected on the connecting thread before it returns,
// and Disconnected when a disconnect stops it.
// How many scripted rooms are connected at once, and the most there ever were.
struct AliveCount {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

class ScriptedRoom : public LiveRoom {
 public:
  ScriptedRoom(std::string name, Journal& journal, std::shared_ptr<room::RoomListener> listener,
               Status connectResult = {}, Status disconnectResult = {}, AliveCount* alive = nullptr)
      : name(std::move(name)),
        journal(journal),
        listener(std::move(listener)),
        connectResult(std::move(connectResult)),
        disconnectResult(std::move(disconnectResult)),
        alive(alive) {}

  Status connect() override {
    journal.add("connect " + name);
    if (connectResult.ok()) {
      if (alive && !connected.exchange(true)) {
        int now = ++alive->now;
        int most = alive->most.load();
        while (now > most && !alive->most.compare_exchange_weak(most, now)) {
        }
      }
      listener->onStateChanged(room::RoomState::Connected, {});
    }
    return connectResult;
  }
  Status disconnect() override {
    journal.add("disconnect " + name);
    if (alive && connected.exchange(false)) --alive->now;
    return disconnectResult;
  }

 private:
  std::string name;
  Journal& journal;
  std::shared_ptr<room::RoomListener> listener;
  Status connectResult;
  Status disconnectResult;
  AliveCount* alive;
  std::atomic<bool> connected{false};
};

std::string config(const std::string& roomId) { return R"({"roomId":")" + roomId + R"(","voice":"v1"})"; }

Endpoints testEndpoints() {
  Endpoints endpoints;
  endpoints.liveOrigin = kOrigin;
  return endpoints;
}

// A resolver that names its rooms r1, r2, ... and records each request; the speech of App
// goes to the same journal.
struct Rooms {
  Journal journal;
  std::atomic<int> made{0};
  std::function<Status(int)> connectResultOf = [](int) { return Status{}; };
  std::function<Status(int)> disconnectResultOf = [](int) { return Status{}; };
  std::function<void(const std::string&)> beforeResolve = [](const std::string&) {};
  std::function<Result<std::shared_ptr<LiveRoom>>(const std::string&)> failWith;
  std::shared_ptr<room::RoomListener> seenListener;
  AliveCount alive;

  RoomResolver resolver() {
    return [this](const RoomRequest& request,
                  std::shared_ptr<room::RoomListener> listener) -> Result<std::shared_ptr<LiveRoom>> {
      const std::string& url = request.url;
      journal.add("resolve " + url);
      beforeResolve(url);
      seenListener = listener;
      if (failWith) return failWith(url);
      int n = ++made;
      return std::shared_ptr<LiveRoom>(std::make_shared<ScriptedRoom>("r" + std::to_string(n), journal, listener,
                                                                      connectResultOf(n), disconnectResultOf(n),
                                                                      &alive));
    };
  }
  // The speech service: records what it is asked to say.
  speech::Synthesizer speak() {
    return [this](const speech::SynthesisRequest& request) -> Result<std::string> {
      journal.add("speak " + request.text + " " + request.voice);
      return std::string("audio of " + request.text);
    };
  }
};

class RecordingContext : public app::PageEvents {
 public:
  explicit RecordingContext(Journal* journal = nullptr) : journal(journal) {}
  void emit(const std::string& name, const std::vector<std::string>& args) override {
    if (journal) journal->add("emit " + name + " " + (args.empty() ? "" : args[0]));
  }
  // The queue's own state changes come whenever the worker moves; only the clips are kept here.
  // The room's states are kept apart, as their state names (they carry a time).
  void emitJson(const std::string& name, const std::string& argumentsJson) override {
    if (name == "room-state") {
      std::lock_guard lock(mutex);
      states.push_back(nlohmann::json::parse(argumentsJson).at(0).at("state").get<std::string>());
      return;
    }
    if (journal && name != "queue") journal->add("emit " + name + " " + argumentsJson);
  }
  std::vector<std::string> roomStates() const {
    std::lock_guard lock(mutex);
    return states;
  }

 private:
  Journal* journal;
  mutable std::mutex mutex;
  std::vector<std::string> states;
};

struct PrintCase {
  const char* name;
  std::string text;
  bool result;
  std::string printed;  // standard output, exactly
  bool resolves;
};

TEST(AppTest, ConnectPrintsAndAnswersByTheSettingsText) {
  const std::vector<PrintCase> table = {
      {"empty object", "{}", false, "{}\n", false},
      {"number for roomId", R"({"roomId":123})", false, "{\"roomId\":123}\n", false},
      {"not JSON", "not json", false, "not json\n", false},
      {"empty roomId", R"({"roomId":""})", false, "{\"roomId\":\"\"}\n", false},
      {"null", "null", false, "null\n", false},
      {"text after the object", R"({"roomId":"1"} {})", false, "{\"roomId\":\"1\"} {}\n", false},
      {"good", config("42"), true, config("42") + "\nroomId: 42\n", true},
      {"folded key", R"({"ROOMID":"8"})", true, "{\"ROOMID\":\"8\"}\nroomId: 8\n", true},
  };
  for (const PrintCase& c : table) {
    SCOPED_TRACE(c.name);
    Rooms rooms;
    App app(testEndpoints(), rooms.resolver(), rooms.speak());
    log::Capture capture;
    EXPECT_EQ(app.Connect(c.text), c.result);
    EXPECT_EQ(capture.out(), c.printed);
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(rooms.made.load(), c.resolves ? 1 : 0);
  }
}

// The working folder of one test: ctest runs the tests side by side in one folder, and every App
// writes its a.mp3 there.
class FolderOfItsOwn {
 public:
  FolderOfItsOwn() : previous(std::filesystem::current_path()) {
    folder = std::filesystem::absolute(std::string("app-test-") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
  }
  ~FolderOfItsOwn() {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

 private:
  std::filesystem::path previous, folder;
};

TEST(AppTest, ConnectResolvesTheRoomPageThenConnectsAndSpeaksTheWebIdWithTheVoice) {
  FolderOfItsOwn folder;
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  auto context = std::make_shared<RecordingContext>(&rooms.journal);
  app.startup(context);
  EXPECT_EQ(app.context(), context);
  ASSERT_TRUE(app.Connect(R"({"roomId":"7788","voice":"zh-CN-YunxiNeural","chatMsg":"thanks"})"));
  // Connect returns once its notice is spoken, stored and announced.
  EXPECT_EQ(rooms.journal.all(),
            (std::vector<std::string>{
                "resolve https://live.test/7788", "connect r1", "speak 已连接到房间7788 zh-CN-YunxiNeural",
                R"(emit utterance [{"id":1,"kind":"notice","text":"已连接到房间7788","url":"/audio/1"}])",
                "emit message-change a.mp3"}));
  ASSERT_TRUE(app.clip(1));
  EXPECT_EQ(*app.clip(1), "audio of 已连接到房间7788");
  ASSERT_TRUE(rooms.seenListener);
  // The room's events are answered with this connect's own chat template (plain text renders as
  // itself), its voice and its context.
  log::Capture capture;
  rooms.seenListener->onChat(room::ChatEvent{});
  ASSERT_TRUE(rooms.journal.waitFor(R"(emit feed [{"id":1,"outcome":"spoken"}])"));
  auto journal = rooms.journal.all();
  // The event's feed row comes first, and its outcome once the reply is spoken.
  ASSERT_EQ(journal.size(), 10u);
  EXPECT_EQ(journal[5],
            R"(emit feed [{"id":1,"kind":"chat","nickname":"","outcome":"queued","reason":"","reply":"thanks","text":"","userId":"0"}])");
  EXPECT_EQ(journal[6], "speak thanks zh-CN-YunxiNeural");
  EXPECT_EQ(journal[7], R"(emit utterance [{"id":2,"kind":"chat","text":"thanks","url":"/audio/2"}])");
  EXPECT_EQ(journal[8], "emit message-change a.mp3");
  EXPECT_EQ(journal[9], R"(emit feed [{"id":1,"outcome":"spoken"}])");
  EXPECT_EQ(testing::readFile("a.mp3"), "audio of thanks");
  EXPECT_FALSE(app.clip(3));
}

// The streamer steers a running room from the page: a saved filter holds the next comment back at
// once, a template's problem is found before going live, and a preview speaks with sample values.
TEST(AppTest, SavedFiltersApplyToTheRunningRoomAndTemplatesAreCheckedAndPreviewed) {
  FolderOfItsOwn folder;
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  app.setSettingsFile("");
  app.startup(std::make_shared<RecordingContext>(&rooms.journal));
  ASSERT_TRUE(app.Connect(R"({"roomId":"1","voice":"v1","chatMsg":"{{.NickName}}: {{.Msg}}"})"));
  ASSERT_TRUE(rooms.seenListener);
  log::Capture capture;
  ASSERT_TRUE(app.SaveSettings(R"({"roomId":"1","blockedUsers":["小明"]})"));
  rooms.seenListener->onChat(room::ChatEvent{1, "小明", "在吗"});
  rooms.seenListener->onChat(room::ChatEvent{2, "小红", "在"});
  ASSERT_TRUE(rooms.journal.waitFor("speak 小红: 在 v1"));
  ASSERT_TRUE(app.SaveSettings(R"({"roomId":"1"})"));
  rooms.seenListener->onChat(room::ChatEvent{1, "小明", "我又来了"});
  ASSERT_TRUE(rooms.journal.waitFor("speak 小明: 我又来了 v1"));
  const auto journal = rooms.journal.all();
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& entry) { return entry.find("在吗") != std::string::npos &&
                                                                entry.starts_with("speak"); }),
            0);
  EXPECT_NE(std::find(journal.begin(), journal.end(),
                      R"(emit feed [{"id":1,"kind":"chat","nickname":"小明","outcome":"filtered","reason":"blocked-user","reply":"","text":"在吗","userId":"1"}])"),
            journal.end());

  EXPECT_FALSE(app.CheckTemplate("感谢{{.GiftName}}").has_value());
  auto problem = app.CheckTemplate("第一行\n感谢{{.GiftName");
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->line, 2);
  EXPECT_NE(problem->message.find("unclosed action"), std::string::npos) << problem->message;

  auto preview = app.Preview("感谢{{.NickName}}送的{{.N}}个{{.GiftName}}，{{.Msg}}", "");
  EXPECT_FALSE(preview.problem.has_value());
  EXPECT_EQ(preview.text, "感谢小明送的3个小心心，你好");
  EXPECT_TRUE(rooms.journal.waitFor("speak 感谢小明送的3个小心心，你好 zh-CN-XiaoxiaoNeural"));
  auto refused = app.Preview("{{if}}", "v2");
  EXPECT_TRUE(refused.problem.has_value());
  // The preview's clip is the fourth written (after the notice and two replies): once it is, the
  // speech worker has nothing left that would reach the journal after the test.
  EXPECT_TRUE(rooms.journal.waitFor("emit message-change a.mp3", 4));
}

TEST(AppTest, ConnectWhileConnectedDisconnectsTheOldRoomBeforeResolvingTheNewOne) {
  for (const char* second : {"2", "1"}) {  // another room, and the same id again
    SCOPED_TRACE(second);
    Rooms rooms;
    App app(testEndpoints(), rooms.resolver(), rooms.speak());
    ASSERT_TRUE(app.Connect(config("1")));
    ASSERT_TRUE(app.Connect(config(second)));
    EXPECT_EQ(rooms.journal.all(), (std::vector<std::string>{
                                       "resolve https://live.test/1",
                                       "connect r1",
                                       "speak 已连接到房间1 v1",
                                       "disconnect r1",
                                       std::string("resolve https://live.test/") + second,
                                       "connect r2",
                                       std::string("speak 已连接到房间") + second + " v1",
                                   }));
  }
}

TEST(AppTest, AFailingDisconnectOfTheOldRoomIsLoggedAndConnectGoesOn) {
  Rooms rooms;
  rooms.disconnectResultOf = [](int n) { return n == 1 ? Status(Error{"close: broken pipe"}) : Status{}; };
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  ASSERT_TRUE(app.Connect(config("1")));
  log::Capture capture;
  EXPECT_TRUE(app.Connect(config("2")));
  EXPECT_NE(capture.err().find("level=error"), std::string::npos) << capture.err();
  EXPECT_NE(capture.err().find("close: broken pipe"), std::string::npos) << capture.err();
  EXPECT_EQ(capture.out(), config("2") + "\nroomId: 2\n");
}

TEST(AppTest, ResolutionFailurePrintsTheErrorAndLeavesNoCurrentRoom) {
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  ASSERT_TRUE(app.Connect(config("1")));
  rooms.failWith = [](const std::string&) { return Error{"No match found"}; };
  log::Capture capture;
  EXPECT_FALSE(app.Connect(config("2")));
  EXPECT_EQ(capture.out(), config("2") + "\nroomId: 2\nNo match found\n");
  // The old room was disconnected once, before resolving; with no current room now, Disconnect
  // reaches nobody.
  app.Disconnect();
  app.Disconnect();
  auto journal = rooms.journal.all();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "disconnect r1"), 1);
}

TEST(AppTest, ConnectFailureKeepsTheRoomThatDidNotConnect) {
  Rooms rooms;
  rooms.connectResultOf = [](int) { return Status(Error{"dial tcp: connection refused"}); };
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  log::Capture capture;
  EXPECT_FALSE(app.Connect(config("5")));
  EXPECT_EQ(capture.out(), config("5") + "\nroomId: 5\ndial tcp: connection refused\n");
  // Disconnect goes to that room (which, not running, does nothing).
  app.Disconnect();
  EXPECT_EQ(rooms.journal.all(),
            (std::vector<std::string>{"resolve https://live.test/5", "connect r1", "disconnect r1"}));
}

TEST(AppTest, DisconnectWithoutARoomDoesNothingAndRepeatsSafely) {
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  log::Capture capture;
  app.Disconnect();
  app.Disconnect();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
  EXPECT_TRUE(rooms.journal.all().empty());

  ASSERT_TRUE(app.Connect(config("3")));
  app.Disconnect();
  app.Disconnect();  // currentRoom still names the stopped room
  EXPECT_EQ(rooms.journal.all(),
            (std::vector<std::string>{"resolve https://live.test/3", "connect r1", "speak 已连接到房间3 v1",
                                      "disconnect r1", "disconnect r1"}));
}

TEST(AppTest, ASecondConnectWhileOneRunsAnswersFalseAtOnceAndPrintsNothing) {
  Rooms rooms;
  Gate gate;
  rooms.beforeResolve = [&](const std::string&) { gate.wait(); };
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  log::Capture capture;
  std::atomic<bool> firstResult{false};
  std::thread first([&] { firstResult = app.Connect(config("1")); });
  ASSERT_TRUE(rooms.journal.waitFor("resolve https://live.test/1"));

  // A flood of overlapping connects: every one answers false without waiting for the first.
  std::vector<std::thread> flood;
  std::atomic<int> falses{0};
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&, i] {
      if (!app.Connect(config(std::to_string(100 + i)))) ++falses;
    });
  }
  for (auto& t : flood) t.join();  // would hang here if a Connect waited for the lock
  EXPECT_EQ(falses.load(), 16);
  // Disconnect does not take connectLock: it returns while the first Connect still runs, and that
  // Connect gives up instead of bringing the room up after the streamer's Disconnect.
  app.Disconnect();

  gate.release();
  first.join();
  EXPECT_FALSE(firstResult.load());
  EXPECT_EQ(capture.out(), config("1") + "\nroomId: 1\n连接已取消\n");
  EXPECT_EQ(rooms.made.load(), 1);
  EXPECT_EQ(rooms.alive.most.load(), 0);
  EXPECT_EQ(app.State().state, Lifecycle::Stopped);
}

TEST(AppTest, DisconnectRacingConnectsIsSafe) {
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  log::Capture capture;  // keep the test output quiet
  std::atomic<bool> stop{false};
  std::thread disconnector([&] {
    while (!stop) app.Disconnect();
  });
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    (void)app.Connect(config(std::to_string(i)));  // true or false, as the race goes
    ++answered;
  }
  stop = true;
  disconnector.join();
  EXPECT_EQ(answered, 200);
  EXPECT_LE(rooms.made.load(), 200);
  EXPECT_LE(rooms.alive.most.load(), 1) << "two rooms were connected at once";
  app.Disconnect();
  EXPECT_EQ(rooms.alive.now.load(), 0);
  EXPECT_EQ(app.State().state, Lifecycle::Stopped);
}

TEST(AppTest, AThrowingResolverGivesFalseAndReleasesTheLock) {
  Rooms rooms;
  int calls = 0;
  rooms.failWith = [&](const std::string&) -> Result<std::shared_ptr<LiveRoom>> {
    if (++calls == 1) throw std::runtime_error("resolver blew up");
    return Error{"No match found"};
  };
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  log::Capture capture;
  EXPECT_FALSE(app.Connect(config("1")));
  EXPECT_FALSE(app.Connect(config("1")));
  EXPECT_EQ(calls, 2);  // the second Connect got the lock
}

// A room that lost its connection reports nothing when it is disconnected; what it still had to
// say goes all the same, on Disconnect and on a Connect that replaces it. The streamer still hears
// that the room is disconnected (the session speaks the notice the dropped room cannot).
TEST(AppTest, AStoppedRoomsWaitingRepliesAreDropped) {
  for (const bool replaceIt : {false, true}) {
    SCOPED_TRACE(replaceIt ? "replaced by a Connect" : "Disconnect");
    Rooms rooms;
    Gate entered, held;
    auto synthesize = [&](const speech::SynthesisRequest& request) -> Result<std::string> {
      if (request.text == "hold") {
        entered.release();
        held.wait();
      }
      rooms.journal.add("speak " + request.text);
      return std::string("audio");
    };
    App app(testEndpoints(), rooms.resolver(), synthesize);
    log::Capture capture;
    ASSERT_TRUE(app.Connect(R"({"roomId":"1","chatMsg":"{{.Msg}}"})"));
    auto room = rooms.seenListener;
    room->onChat({1, "A", "hold"});
    entered.wait();  // the worker is busy with "hold"; the next two wait
    room->onChat({1, "A", "a"});
    room->onChat({1, "A", "b"});
    room->onStateChanged(room::RoomState::Lost, "read: end of stream");
    std::thread stopping([&] {
      if (replaceIt) {
        EXPECT_TRUE(app.Connect(R"({"roomId":"2","chatMsg":"{{.Msg}}"})"));
      } else {
        app.Disconnect();
      }
    });
    // The replies are dropped at once (a replacing Connect then waits for its notice).
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (capture.err().find("\"b\": its room was disconnected") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    held.release();
    stopping.join();
    ASSERT_TRUE(rooms.journal.waitFor("speak hold"));
    std::vector<std::string> spoken;
    for (const std::string& entry : rooms.journal.all()) {
      if (entry.rfind("speak ", 0) == 0) spoken.push_back(entry);
    }
    std::vector<std::string> expected = {"speak 已连接到房间1", "speak hold", "speak 连接已断开"};
    if (replaceIt) expected.push_back("speak 已连接到房间2");
    EXPECT_EQ(spoken, expected);
    const std::string err = capture.err();
    EXPECT_NE(err.find("speech: dropped chat reply \"a\": its room was disconnected"), std::string::npos) << err;
    EXPECT_NE(err.find("speech: dropped chat reply \"b\": its room was disconnected"), std::string::npos) << err;
  }
}

TEST(AppTest, VoiceSettingsFromConnectAndEverySaveReachTheNextReplyAndThePreview) {
  FolderOfItsOwn folder;
  Rooms rooms;
  // Records how each text is asked to be spoken.
  speech::Synthesizer speak = [&rooms](const speech::SynthesisRequest& request) -> Result<std::string> {
    const tts::Prosody& p = request.prosody;
    rooms.journal.add("speak " + request.text + " " + std::to_string(p.ratePercent) + " " +
                      std::to_string(p.pitchHertz) + " " + std::to_string(p.volumePercent));
    return std::string("audio");
  };
  App app(testEndpoints(), rooms.resolver(), speak);
  app.setSettingsFile("");
  app.startup(std::make_shared<RecordingContext>(&rooms.journal));
  ASSERT_TRUE(app.Connect(
      R"({"roomId":"1","voice":"v1","chatMsg":"{{.Msg}}","voiceRate":20,"voicePitch":-5,"voiceVolume":10})"));
  ASSERT_TRUE(rooms.seenListener);
  rooms.seenListener->onChat(room::ChatEvent{1, "小明", "一"});
  EXPECT_TRUE(rooms.journal.waitFor("speak 一 20 -5 10"));

  // A save applies to the running room at once, bad values clamped or left out.
  ASSERT_TRUE(app.SaveSettings(R"({"roomId":"1","voiceRate":300,"voicePitch":"high"})"));
  rooms.seenListener->onChat(room::ChatEvent{1, "小明", "二"});
  EXPECT_TRUE(rooms.journal.waitFor("speak 二 100 0 0"));
  EXPECT_FALSE(app.Preview("试听", "").problem.has_value());
  EXPECT_TRUE(rooms.journal.waitFor("speak 试听 100 0 0"));

  // Without the keys: the voice's own manner again.
  ASSERT_TRUE(app.SaveSettings(R"({"roomId":"1"})"));
  rooms.seenListener->onChat(room::ChatEvent{1, "小明", "三"});
  EXPECT_TRUE(rooms.journal.waitFor("speak 三 0 0 0"));
  // The room's listener holds the queue, which may outlive the App: the last clip is out
  // before the test ends.
  EXPECT_TRUE(rooms.journal.waitFor(R"(emit feed [{"id":3,"outcome":"spoken"}])"));
}

struct SpeakableWireCase {
  const char* name;
  WireProfile wire;
  std::string firstSpoken;   // "✨小明✨" says "666[比心]" under the settings of the connect
  std::string saved;         // then these are saved
  std::string secondSpoken;  // and "✨小明✨" says "888[ok]"
};

// Under the current wire the viewer's values are read out by the saved rules, all on by default,
// and a save applies to the running room; the legacy wire reads them as they came, whatever the
// settings say.
TEST(AppTest, TheReadingRulesFollowTheWireAndEverySave) {
  const std::vector<SpeakableWireCase> table = {
      {"current", WireProfile::Current, "小明:六六六", R"({"roomId":"1","speakableText":{"digits":false}})",
       "小明:888"},
      {"legacy", WireProfile::Legacy, "✨小明✨:666[比心]",
       R"({"roomId":"1","speakableText":{"links":true,"emoticons":true,"repeats":true,"digits":true,)"
       R"("nicknames":true,"maxCommentChars":2}})",
       "✨小明✨:888[ok]"},
  };
  for (const SpeakableWireCase& c : table) {
    SCOPED_TRACE(c.name);
    FolderOfItsOwn folder;
    Rooms rooms;
    Endpoints endpoints = testEndpoints();
    endpoints.wire = c.wire;
    App app(endpoints, rooms.resolver(), rooms.speak());
    app.setSettingsFile("");
    app.startup(std::make_shared<RecordingContext>(&rooms.journal));
    log::Capture quiet;
    ASSERT_TRUE(app.Connect(R"({"roomId":"1","voice":"v1","chatMsg":"{{.NickName}}:{{.Msg}}"})"));
    ASSERT_TRUE(rooms.seenListener);
    rooms.seenListener->onChat(room::ChatEvent{1, "✨小明✨", "666[比心]"});
    EXPECT_TRUE(rooms.journal.waitFor("speak " + c.firstSpoken + " v1"));
    ASSERT_TRUE(app.SaveSettings(c.saved));
    rooms.seenListener->onChat(room::ChatEvent{1, "✨小明✨", "888[ok]"});
    EXPECT_TRUE(rooms.journal.waitFor("speak " + c.secondSpoken + " v1"));
    EXPECT_TRUE(rooms.journal.waitFor(R"(emit feed [{"id":2,"outcome":"spoken"}])"));
  }
}

TEST(AppTest, GreetPutsTheNameInUnchanged) {
  Rooms rooms;
  App app(testEndpoints(), rooms.resolver(), rooms.speak());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Alice", "Hello Alice, It's show time!"},
      {"", "Hello , It's show time!"},
      {"%s %d", "Hello %s %d, It's show time!"},
      {"\xe4\xb8\xbb\xe6\x92\xad", "Hello \xe4\xb8\xbb\xe6\x92\xad, It's show time!"},
      {std::string("a\0b", 3), std::string("Hello a\0b, It's show time!", 26)},
  };
  for (const auto& [name, want] : table) EXPECT_EQ(app.Greet(name), want);
}

}  // namespace
}  // namespace ovantra::app
