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

RoomTest::RoomTest() { fake.setInternalId("456"); }

void RoomTest::TearDown() {
  if (room) {
    (void)room->disconnect();
    EXPECT_TRUE(room->waitForThreadsToEnd(20s)) << "the room's threads did not end";
  }
}

RoomSettings RoomTest::settings(std::chrono::milliseconds heartbeatPeriod) {
  RoomSettings s;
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
  return std::make_shared<app::Responder>(
      app::Replies(templates), "zh-CN-XiaoxiaoNeural", "123",
      [this](const std::string& text, const std::string& voice) { speech.speak(text, voice); }, context);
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
