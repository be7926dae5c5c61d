// The room's phases against the fake live site: a Disconnect at every step of a Connect, and a
// listener that fails on a pushed message.

#include <mutex>

#include "room_test_support.hpp"
#include "test_support.hpp"

namespace ovantra::room::testing {
namespace {

using ovantra::testing::buildPushFrame;
using ovantra::testing::chatPayload;

// Records the room's reports in order; throws on the comment "boom".
class ReportingListener : public RoomListener {
 public:
  explicit ReportingListener(Signal& signal) : signal(signal) {}
  void onChat(const ChatEvent& event) override {
    if (event.content == "boom") throw std::runtime_error("cannot answer boom");
    note("chat " + event.content);
  }
  void onGift(const GiftEvent&) override { note("gift"); }
  void onLike(const LikeEvent&) override { note("like"); }
  void onMember(const MemberEvent&) override { note("member"); }
  void onStateChanged(RoomState state, std::string reason) override {
    switch (state) {
      case RoomState::Connected: note("connected"); break;
      case RoomState::Lost: note("lost " + reason); break;
      case RoomState::Disconnected: note("disconnected"); break;
    }
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return heard;
  }

 private:
  void note(std::string entry) {
    {
      std::lock_guard lock(mutex);
      heard.push_back(std::move(entry));
    }
    signal.notify();
  }
  Signal& signal;
  std::mutex mutex;
  std::vector<std::string> heard;
};

class DisconnectDuringConnect : public RoomTest, public ::testing::WithParamInterface<ConnectStep> {};

// Whatever step the Connect has reached, the Disconnect wins: the Connect fails as cancelled, the
// room reports nothing, runs no thread and holds no connection, and stays stopped.
TEST_P(DisconnectDuringConnect, LeavesTheRoomStoppedQuietAndClosed) {
  auto heard = std::make_shared<ReportingListener>(signal);
  std::shared_ptr<Room> made;
  Status inHook;
  RoomSettings roomSettings = settings();
  roomSettings.onConnectStep = [&](ConnectStep at) {
    if (at == GetParam()) inHook = made->disconnect();
  };
  Result<std::shared_ptr<Room>> created = Room::create(fake.origin() + "/123", heard, roomSettings);
  ASSERT_TRUE(created.ok()) << created.error().message;
  made = created.value();

  Status connected = made->connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ErrorKind::Cancelled) << connected.error().message;
  EXPECT_TRUE(inHook.ok());
  EXPECT_FALSE(made->running());
  EXPECT_TRUE(made->waitForThreadsToEnd(20s));
  ASSERT_TRUE(fake.waitUntil([&] { return fake.pushClientCount() == 0; }));
  EXPECT_EQ(heard->all(), std::vector<std::string>{});

  // Stopped for good: neither a second Connect nor a second Disconnect does anything.
  const size_t handshakes = fake.handshakes().size();
  Status again = made->connect();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(made->disconnect().ok());
  EXPECT_EQ(fake.handshakes().size(), handshakes);
  EXPECT_EQ(heard->all(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryStep, DisconnectDuringConnect,
                         ::testing::Values(ConnectStep::Opening, ConnectStep::Opened, ConnectStep::Running,
                                           ConnectStep::ThreadsStarted),
                         [](const ::testing::TestParamInfo<ConnectStep>& info) {
                           switch (info.param) {
                             case ConnectStep::Opening: return "Opening";
                             case ConnectStep::Opened: return "Opened";
                             case ConnectStep::Running: return "Running";
                             case ConnectStep::ThreadsStarted: return "ThreadsStarted";
                           }
                           return "Unknown";
                         });

// A listener that fails must not leave a room that looks live and hears nothing: the room reports
// Lost (so that its owner reconnects or says so), answers nothing more of that frame, and a later
// Disconnect still closes it and reports.
TEST_F(RoomTest, AListenerThatFailsOnAMessageIsReportedAsLost) {
  auto heard = std::make_shared<ReportingListener>(signal);
  Result<std::shared_ptr<Room>> created = Room::create(fake.origin() + "/123", heard, settings());
  ASSERT_TRUE(created.ok()) << created.error().message;
  room = created.value();
  ASSERT_TRUE(room->connect().ok());
  fake.push(buildPushFrame({{"WebcastChatMessage", chatPayload("A", "before")},
                            {"WebcastChatMessage", chatPayload("A", "boom")},
                            {"WebcastChatMessage", chatPayload("A", "after")}}));
  ASSERT_TRUE(signal.waitUntil([&] { return heard->all().size() >= 3; }));
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"connected", "chat before", "lost room listener: cannot answer boom"}));
  auto logs = logLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "room listener: cannot answer boom"), logs.end());

  // The read has ended; the room is still the owner's to close.
  fake.push(buildPushFrame({{"WebcastChatMessage", chatPayload("A", "later")}}));
  EXPECT_TRUE(room->running());
  EXPECT_TRUE(room->disconnect().ok());
  EXPECT_TRUE(room->waitForThreadsToEnd(20s));
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"connected", "chat before", "lost room listener: cannot answer boom",
                                                    "disconnected"}));
}

}  // namespace
}  // namespace ovantra::room::testing
