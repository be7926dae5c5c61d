// Handing one pushed message to the listener: routing by method and the event decoded from the
// payload, as the listener hears it. What the events become is the app's (responder_test).

#include "room/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dy.pb.h"

namespace ovantra::room {
namespace {

// Every report, as one line.
class Journal : public RoomListener {
 public:
  void onChat(const ChatEvent& e) override {
    entries.push_back("chat " + std::to_string(e.userId) + " " + e.nickname + " : " + e.content);
  }
  void onGift(const GiftEvent& e) override {
    entries.push_back("gift " + e.nickname + " : " + e.giftName + " * " + std::to_string(e.comboCount));
  }
  void onLike(const LikeEvent& e) override {
    entries.push_back("like " + e.nickname + " " + std::to_string(e.count) + "/" + std::to_string(e.total));
  }
  void onMember(const MemberEvent& e) override { entries.push_back("member " + e.nickname); }
  void onStateChanged(RoomState, std::string) override { entries.push_back("state"); }
  std::vector<std::string> entries;
};

protobuf::MessageView message(const std::string& method, const std::string& payload) { return {method, payload}; }

std::string chat(const char* nick, const char* content) {
  douyin::ChatMessage m;
  if (nick) m.mutable_user()->set_nickname(nick);
  if (nick) m.mutable_user()->set_id(42);
  m.set_content(content);
  return m.SerializeAsString();
}

std::string gift(const char* nick, const char* name, uint64_t combo) {
  douyin::GiftMessage m;
  if (nick) m.mutable_user()->set_nickname(nick);
  if (name) m.mutable_gift()->set_name(name);
  m.set_combocount(combo);
  return m.SerializeAsString();
}

std::string like(const char* nick, uint64_t count, uint64_t total) {
  douyin::LikeMessage m;
  if (nick) m.mutable_user()->set_nickname(nick);
  m.set_count(count);
  m.set_total(total);
  return m.SerializeAsString();
}

std::string member(const char* nick) {
  douyin::MemberMessage m;
  if (nick) m.mutable_user()->set_nickname(nick);
  return m.SerializeAsString();
}

struct HandledCase {
  const char* name;
  std::string method;
  std::string payload;
  std::string report;
};

class HandledMessages : public ::testing::TestWithParam<HandledCase> {};

TEST_P(HandledMessages, ReachTheListenerAsTheirEvent) {
  const HandledCase& c = GetParam();
  Journal journal;
  EXPECT_TRUE(dispatchMessage(message(c.method, c.payload), journal));
  EXPECT_EQ(journal.entries, std::vector<std::string>{c.report});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HandledMessages,
    ::testing::Values(
        HandledCase{"Chat", "WebcastChatMessage", chat("Alice", "hello"), "chat 42 Alice : hello"},
        HandledCase{"ChatWithoutUser", "WebcastChatMessage", chat(nullptr, "hello"), "chat 0  : hello"},
        HandledCase{"ChatUtf8", "WebcastChatMessage", chat("小明", "你好"), "chat 42 小明 : 你好"},
        HandledCase{"ChatEndingInLineFeed", "WebcastChatMessage", chat("Alice", "hello\n"), "chat 42 Alice : hello\n"},
        HandledCase{"Gift", "WebcastGiftMessage", gift("Alice", "Rose", 3), "gift Alice : Rose * 3"},
        HandledCase{"GiftWithoutGift", "WebcastGiftMessage", gift("Alice", nullptr, 3), "gift Alice :  * 3"},
        HandledCase{"GiftWithoutAnything", "WebcastGiftMessage", "", "gift  :  * 0"},
        HandledCase{"Like", "WebcastLikeMessage", like("Alice", 15, 99), "like Alice 15/99"},
        HandledCase{"LargeCount", "WebcastLikeMessage", like("Bob", 18446744073709551615ull, 0),
                    "like Bob 18446744073709551615/0"},
        HandledCase{"Member", "WebcastMemberMessage", member("Alice"), "member Alice"},
        HandledCase{"MemberEmptyPayload", "WebcastMemberMessage", "", "member "},
        // Damage after complete fields: what was decoded before it is used.
        HandledCase{"ChatDamagedTail", "WebcastChatMessage", chat("Alice", "hello") + "\xff\xff",
                    "chat 42 Alice : hello"},
        HandledCase{"NotAChatAtAll", "WebcastChatMessage", "\x0a\x05\x01", "chat 0  : "}),
    [](const auto& info) { return std::string(info.param.name); });

class IgnoredMethods : public ::testing::TestWithParam<std::string> {};

TEST_P(IgnoredMethods, LeaveNoTrace) {
  Journal journal;
  EXPECT_FALSE(dispatchMessage(message(GetParam(), chat("Alice", "hello")), journal));
  EXPECT_TRUE(journal.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, IgnoredMethods,
                         ::testing::Values("webcastChatMessage", "WebcastChatMessage ", " WebcastChatMessage",
                                           "WEBCASTGIFTMESSAGE", "WebcastRoomStatsMessage", "WebcastRoomRankMessage",
                                           "WebcastSocialMessage", "", std::string("WebcastLikeMessage\0", 19)));

}  // namespace
}  // namespace ovantra::room
