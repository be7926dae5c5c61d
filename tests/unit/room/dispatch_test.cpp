// Answering one pushed message: routing by method, the log line, the reply, speech and the event,
// in that order.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "dy.pb.h"
#include "log/log.hpp"
#include "room/dispatch.hpp"
#include "room/room_state.hpp"

namespace ovantra::room {
namespace {

// Everything that happens, in one sequence: "log:", "build:", "speak:", "emit:" entries.
class Journal : public shell::Context {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return entries;
  }
  void emit(const std::string& name, const std::vector<std::string>& args) override {
    std::string entry = "emit:" + name;
    for (const std::string& arg : args) entry += " " + arg;
    add(entry);
  }

 private:
  std::mutex mutex;
  std::vector<std::string> entries;
};

std::string userName(const douyin::User& user) { return user.nickname(); }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = std::make_shared<Journal>();
    log::setSinkForTesting([journal = journal](log::Stream stream, std::string_view text) {
      static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      std::string line(text);
      if (stream == log::Stream::Err) {
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
        line = std::regex_replace(line, prefix, "");
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      journal->add((stream == log::Stream::Err ? "log:" : "console:") + line);
    });
    room.Voice = "zh-CN-XiaoxiaoNeural";
    room.ctx = journal;
    room.getChatMsg = [this](const douyin::ChatMessage& m) {
      return reply("chat " + userName(m.user()) + " " + m.content());
    };
    room.getGiftMsg = [this](const douyin::GiftMessage& m) {
      return reply("gift " + userName(m.user()) + " " + m.gift().name() + " " + std::to_string(m.combocount()));
    };
    room.getLikeMsg = [this](const douyin::LikeMessage& m) {
      return reply("like " + userName(m.user()) + " " + std::to_string(m.total()));
    };
    room.getEnterMsg = [this](const douyin::MemberMessage& m) { return reply("enter " + userName(m.user())); };
    room.settings.speak = [this](const std::string& text, const std::string& voice) {
      journal->add("speak:" + text + "|" + voice);
    };
  }
  void TearDown() override { log::setSinkForTesting({}); }

  std::string reply(std::string text) {
    journal->add("build:" + text);
    return emptyReplies ? std::string() : text;
  }

  static douyin::Message message(const std::string& method, const std::string& payload) {
    douyin::Message m;
    m.set_method(method);
    m.set_payload(payload);
    return m;
  }

  std::shared_ptr<Journal> journal;
  Room::State room;
  bool emptyReplies = false;
};

std::string chat(const char* nick, const char* content) {
  douyin::ChatMessage m;
  if (nick) m.mutable_user()->set_nickname(nick);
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
  std::string logLine;
  std::string reply;
};

class HandledMessages : public DispatchTest, public ::testing::WithParamInterface<HandledCase> {};

TEST_P(HandledMessages, LogThenBuildThenSpeakThenEmit) {
  const HandledCase& c = GetParam();
  dispatchMessage(room, message(c.method, c.payload));
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:" + c.logLine, "build:" + c.reply,
                                                       "speak:" + c.reply + "|zh-CN-XiaoxiaoNeural",
                                                       "emit:message-change a.mp3"}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HandledMessages,
    ::testing::Values(
        HandledCase{"Chat", "WebcastChatMessage", chat("Alice", "hello"), "[弹幕] Alice : hello", "chat Alice hello"},
        HandledCase{"ChatWithoutUser", "WebcastChatMessage", chat(nullptr, "hello"), "[弹幕]  : hello",
                    "chat  hello"},
        HandledCase{"ChatUtf8", "WebcastChatMessage", chat("小明", "你好"), "[弹幕] 小明 : 你好", "chat 小明 你好"},
        // The line feed after the format is always written, also after a comment ending in one.
        HandledCase{"ChatEndingInLineFeed", "WebcastChatMessage", chat("Alice", "hello\n"), "[弹幕] Alice : hello\n",
                    "chat Alice hello\n"},
        HandledCase{"Gift", "WebcastGiftMessage", gift("Alice", "Rose", 3), "[礼物] Alice : Rose * 3 ",
                    "gift Alice Rose 3"},
        HandledCase{"GiftWithoutGift", "WebcastGiftMessage", gift("Alice", nullptr, 3), "[礼物] Alice :  * 3 ",
                    "gift Alice  3"},
        HandledCase{"GiftWithoutAnything", "WebcastGiftMessage", "", "[礼物]  :  * 0 ", "gift   0"},
        HandledCase{"LikeShowsCountReplyGetsTotal", "WebcastLikeMessage", like("Alice", 15, 99),
                    "[点赞] Alice 点赞 * 15 ", "like Alice 99"},
        HandledCase{"LargeCount", "WebcastLikeMessage", like("Bob", 18446744073709551615ull, 0),
                    "[点赞] Bob 点赞 * 18446744073709551615 ", "like Bob 0"},
        HandledCase{"Member", "WebcastMemberMessage", member("Alice"), "[入场] Alice 直播间", "enter Alice"},
        HandledCase{"MemberEmptyPayload", "WebcastMemberMessage", "", "[入场]  直播间", "enter "},
        // Damage after complete fields: what was decoded before it is used.
        HandledCase{"ChatDamagedTail", "WebcastChatMessage", chat("Alice", "hello") + "\xff\xff",
                    "[弹幕] Alice : hello", "chat Alice hello"},
        HandledCase{"NotAChatAtAll", "WebcastChatMessage", "\x0a\x05\x01", "[弹幕]  : ", "chat  "}),
    [](const auto& info) { return std::string(info.param.name); });

class IgnoredMethods : public DispatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(IgnoredMethods, LeaveNoTrace) {
  dispatchMessage(room, message(GetParam(), chat("Alice", "hello")));
  EXPECT_TRUE(journal->all().empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, IgnoredMethods,
                         ::testing::Values("webcastChatMessage", "WebcastChatMessage ", " WebcastChatMessage",
                                           "WEBCASTGIFTMESSAGE", "WebcastRoomStatsMessage", "WebcastRoomRankMessage",
                                           "WebcastSocialMessage", "", std::string("WebcastLikeMessage\0", 19)));

TEST_F(DispatchTest, EmptyReplyIsNotSpokenButStillAnnounced) {
  emptyReplies = true;
  dispatchMessage(room, message("WebcastChatMessage", chat("Alice", "hello")));
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:[弹幕] Alice : hello", "build:chat Alice hello",
                                                       "emit:message-change a.mp3"}));
}

TEST_F(DispatchTest, WithoutContextNothingIsEmittedAndNothingBreaks) {
  room.ctx = nullptr;
  dispatchMessage(room, message("WebcastMemberMessage", member("Alice")));
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:[入场] Alice 直播间", "build:enter Alice",
                                                       "speak:enter Alice|zh-CN-XiaoxiaoNeural"}));
}

}  // namespace
}  // namespace ovantra::room
