#include "room_test_support.hpp"

#include <regex>
#include <sstream>

namespace ovantra::room::testing {

std::vector<std::string> linesOf(const std::string& text, bool stripLogPrefix) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (stripLogPrefix) {
      EXPECT_TRUE(std::regex_search(line, prefix)) << "no date/time prefix: " << line;
      line = std::regex_replace(line, prefix, "");
    }
    lines.push_back(line);
  }
  return lines;
}

// ---- RoomTest --------------------------------------------------------------------------------

namespace {

// Hands every report on to the responder, with the test's hook before each chat comment.
class HookedListener final : public RoomListener {
 public:
  HookedListener(std::shared_ptr<RoomListener> next, std::function<void(const ChatEvent&)>& beforeChat)
      : next(std::move(next)), beforeChat(beforeChat) {}
  void onChat(const ChatEvent& event) override {
    if (beforeChat) beforeChat(event);
    next->onChat(event);
  }
  void onGift(const GiftEvent& event) override { next->onGift(event); }
  void onLike(const LikeEvent& event) override { next->onLike(event); }
  void onMember(const MemberEvent& event) override { next->onMember(event); }
  void onStateChanged(RoomState state, std::string reason) override { next->onStateChanged(state, std::move(reason)); }

 private:
  std::shared_ptr<RoomListener> next;
  std::function<void(const ChatEvent&)>& beforeChat;
};

}  // namespace

RoomTest::RoomTest() {
  fake.setInternalId("456");
  // Each test is a process of its own, possibly beside the others: its audio file gets a folder
  // of its own.
  audioFolder = std::filesystem::absolute(std::string("room-audio-") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(audioFolder);
  auto publisher = std::make_shared<app::ClipPublisher>((audioFolder / "a.mp3").string());
  publisher->setContext(context);
  speech::SpeechQueueOptions options;
  options.synthesize = [this](const speech::SynthesisRequest& request) -> Result<std::string> {
    this->speech.speak(request.text, request.voice);
    return std::string("audio");
  };
  options.sink = publisher;
  queue = std::make_shared<speech::SpeechQueue>(std::move(options));
}

void RoomTest::TearDown() {
  if (room) {
    (void)room->disconnect();
    EXPECT_TRUE(room->waitForThreadsToEnd(20s)) << "the room's threads did not end";
  }
  EXPECT_TRUE(queue->waitUntilIdleForTesting()) << "the speech queue did not settle";
  std::error_code ignored;
  std::filesystem::remove_all(audioFolder, ignored);
}

RoomSettings RoomTest::settings(std::chrono::milliseconds heartbeatPeriod) {
  RoomSettings s;
  s.endpoints.wire = WireProfile::Legacy;  // the fixtures check the 2023 requests byte for byte
  s.endpoints.liveOrigin = fake.origin();
  s.endpoints.pushHost = fake.pushHost();
  s.endpoints.extraCaFile = fake.caFile();
  s.heartbeatPeriod = heartbeatPeriod;
  return s;
}

std::shared_ptr<RoomListener> RoomTest::listener() {
  app::RoomTtsConfig templates;
  templates.enterTemplate = "enter {{.NickName}}";
  templates.chatTemplate = "chat {{.NickName}} {{.Msg}}";
  templates.giftTemplate = "gift {{.NickName}} {{.GiftName}}";
  templates.likeTemplate = "like {{.NickName}} {{.N}}";
  auto responder =
      std::make_shared<app::Responder>(app::Replies(templates), "zh-CN-XiaoxiaoNeural", "123", queue, ++sources);
  return std::make_shared<HookedListener>(std::move(responder), beforeChat);
}

Result<std::shared_ptr<Room>> RoomTest::makeRoom(const std::string& path, std::chrono::milliseconds period) {
  return Room::create(fake.origin() + path, listener(), settings(period));
}

void RoomTest::connect(std::chrono::milliseconds heartbeatPeriod) {
  Result<std::shared_ptr<Room>> made = makeRoom("/123", heartbeatPeriod);
  ASSERT_TRUE(made.ok()) << made.error().message;
  room = made.value();
  Status connected = room->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
}

std::vector<std::string> RoomTest::consoleLines() {
  std::vector<std::string> lines = linesOf(capture->out(), false);
  std::erase_if(lines, [](const std::string& line) { return line.rfind("tmpl: ", 0) == 0; });
  return lines;
}

std::vector<ovantra::testing::ReceivedFrame> RoomTest::nonHeartbeats() {
  std::vector<ovantra::testing::ReceivedFrame> result;
  for (auto& frame : fake.receivedFrames()) {
    if (frame.data != kHeartbeat) result.push_back(frame);
  }
  return result;
}

std::vector<ovantra::testing::ReceivedFrame> RoomTest::heartbeats() {
  std::vector<ovantra::testing::ReceivedFrame> result;
  for (auto& frame : fake.receivedFrames()) {
    if (frame.data == kHeartbeat) result.push_back(frame);
  }
  return result;
}

}  // namespace ovantra::room::testing
