// What the app does with a room's reports: the log line, the reply, speech and the page event,
// in that order, and the notices of connecting and disconnecting.

#include "app/responder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

// Everything that happens, in one sequence: "log:", "console:", "speak:", "emit:" entries.
class Journal : public shell::Context {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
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

class ResponderTest : public ::testing::Test {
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
  }
  void TearDown() override { log::setSinkForTesting({}); }

  Responder make(const std::string& enter, const std::string& chat, const std::string& gift, const std::string& like) {
    RoomTtsConfig config;
    config.enterTemplate = enter;
    config.chatTemplate = chat;
    config.giftTemplate = gift;
    config.likeTemplate = like;
    return Responder(Replies(config), "zh-CN-XiaoxiaoNeural", "123", speakFunction(), journal);
  }
  Responder plain() {
    return make("enter {{.NickName}}", "chat {{.NickName}} {{.Msg}}", "gift {{.NickName}} {{.GiftName}} {{.N}}",
                "like {{.NickName}} {{.N}}");
  }

  SpeakFunction speakFunction() {
    return [journal = journal](const std::string& text, const std::string& voice) {
      journal->add("speak:" + text + "|" + voice);
    };
  }

  std::shared_ptr<Journal> journal;
};

struct HandledCase {
  const char* name;
  std::function<void(Responder&)> report;
  std::string logLine;
  std::string templateLine;
  std::string reply;
};

TEST_F(ResponderTest, LogThenRenderThenSpeakThenEmit) {
  const std::vector<HandledCase> table = {
      {"Chat",
       [](Responder& r) {
         r.onChat({1, "Alice", "hello"});
       },
       "[弹幕] Alice : hello", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello NickName:Alice]",
       "chat Alice hello"},
      {"ChatWithoutUser",
       [](Responder& r) {
         r.onChat({0, "", "hello"});
       },
       "[弹幕]  : hello", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello NickName:]", "chat  hello"},
      // The line feed after the format is always written, also after a comment ending in one.
      {"ChatEndingInLineFeed",
       [](Responder& r) {
         r.onChat({1, "Alice", "hello\n"});
       },
       "[弹幕] Alice : hello\n", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello\n NickName:Alice]",
       "chat Alice hello\n"},
      {"Gift",
       [](Responder& r) {
         room::GiftEvent gift;
         gift.nickname = "Alice";
         gift.giftName = "Rose";
         gift.comboCount = 3;
         gift.repeatCount = 8;  // not the count that is shown or spoken
         r.onGift(gift);
       },
       "[礼物] Alice : Rose * 3 ",
       "tmpl: gift {{.NickName}} {{.GiftName}} {{.N}} vars: map[GiftName:Rose N:3 NickName:Alice]",
       "gift Alice Rose 3"},
      {"GiftWithoutAnything", [](Responder& r) { r.onGift({}); }, "[礼物]  :  * 0 ",
       "tmpl: gift {{.NickName}} {{.GiftName}} {{.N}} vars: map[GiftName: N:0 NickName:]", "gift   0"},
      {"LikeShowsCountReplyGetsTotal",
       [](Responder& r) {
         r.onLike({1, "Alice", 15, 99});
       },
       "[点赞] Alice 点赞 * 15 ", "tmpl: like {{.NickName}} {{.N}} vars: map[N:99 NickName:Alice]", "like Alice 99"},
      {"LargeCount",
       [](Responder& r) {
         r.onLike({1, "Bob", 18446744073709551615ull, 0});
       },
       "[点赞] Bob 点赞 * 18446744073709551615 ", "tmpl: like {{.NickName}} {{.N}} vars: map[N:0 NickName:Bob]",
       "like Bob 0"},
      {"Member",
       [](Responder& r) {
         r.onMember({1, "Alice"});
       },
       "[入场] Alice 直播间", "tmpl: enter {{.NickName}} vars: map[NickName:Alice]", "enter Alice"},
  };
  for (const HandledCase& c : table) {
    SCOPED_TRACE(c.name);
    journal->clear();
    Responder responder = plain();
    c.report(responder);
    EXPECT_EQ(journal->all(),
              (std::vector<std::string>{"log:" + c.logLine, "console:" + c.templateLine,
                                        "speak:" + c.reply + "|zh-CN-XiaoxiaoNeural", "emit:message-change a.mp3"}));
  }
}

TEST_F(ResponderTest, EmptyReplyIsNotSpokenButStillAnnounced) {
  Responder responder = make("", "", "", "");
  responder.onChat({1, "Alice", "hello"});
  responder.onGift({});
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:[弹幕] Alice : hello", "emit:message-change a.mp3",
                                                      "log:[礼物]  :  * 0 ", "emit:message-change a.mp3"}));
}

TEST_F(ResponderTest, WithoutContextNothingIsEmittedAndNothingBreaks) {
  RoomTtsConfig config;
  config.enterTemplate = "enter {{.NickName}}";
  Responder responder(Replies(config), "v", "123", speakFunction(), nullptr);
  responder.onMember({1, "Alice"});
  responder.onStateChanged(room::RoomState::Connected, {});
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:[入场] Alice 直播间",
                                                      "console:tmpl: enter {{.NickName}} vars: map[NickName:Alice]",
                                                      "speak:enter Alice|v", "speak:已连接到房间123|v"}));
}

TEST_F(ResponderTest, NoticesAreSpokenAndAnnouncedALostConnectionIsNot) {
  Responder responder = plain();
  responder.onStateChanged(room::RoomState::Connected, {});
  responder.onStateChanged(room::RoomState::Lost, "read: end of stream");
  responder.onStateChanged(room::RoomState::Disconnected, {});
  EXPECT_EQ(journal->all(),
            (std::vector<std::string>{"speak:已连接到房间123|zh-CN-XiaoxiaoNeural", "emit:message-change a.mp3",
                                      "speak:连接已断开|zh-CN-XiaoxiaoNeural", "emit:message-change a.mp3"}));
}

TEST_F(ResponderTest, AFailingNoticeIsLoggedAndStillAnnounced) {
  RoomTtsConfig config;
  Responder responder(
      Replies(config), "v", "9", [](const std::string&, const std::string&) { throw std::runtime_error("no network"); },
      journal);
  responder.onStateChanged(room::RoomState::Connected, {});
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:speech failed: no network", "emit:message-change a.mp3"}));
}

}  // namespace
}  // namespace ovantra::app
