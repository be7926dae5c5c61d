#include "app/replies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

RoomTtsConfig configWith(std::string enter, std::string chat, std::string gift, std::string like) {
  RoomTtsConfig config;
  config.roomId = "123";
  config.voice = "zh-CN-XiaoxiaoNeural";
  config.enterTemplate = std::move(enter);
  config.chatTemplate = std::move(chat);
  config.giftTemplate = std::move(gift);
  config.likeTemplate = std::move(like);
  return config;
}

Replies allTemplates(const std::string& text) { return Replies(configWith(text, text, text, text)); }

// Events as the room reports them; a missing user reads as the empty nickname.
protobuf::MemberEvent member(const char* nickName) { return {7, nickName ? nickName : ""}; }

protobuf::ChatEvent chat(const char* nickName, const std::string& content) {
  return {7, nickName ? nickName : "", content};
}

protobuf::GiftEvent gift(const char* nickName, const char* giftName, uint64_t comboCount) {
  protobuf::GiftEvent event;
  event.userId = 7;
  event.nickname = nickName ? nickName : "";
  event.giftName = giftName ? giftName : "";
  event.comboCount = comboCount;
  event.repeatCount = comboCount + 1;  // never exposed: only the combo count is N
  event.giftId = 463;
  return event;
}

protobuf::LikeEvent like(const char* nickName, uint64_t total) {
  return {7, nickName ? nickName : "", 5 /* never exposed: only the total is N */, total};
}

struct Case {
  std::string templateText;
  std::string want;
};

TEST(EnterReply, SetsOnlyTheNickname) {
  const std::vector<std::pair<Case, protobuf::MemberEvent>> cases = {
      {{"欢迎{{.NickName}}来到我的直播间", "欢迎Alice来到我的直播间"}, member("Alice")},
      {{"欢迎{{.NickName}}来到我的直播间", "欢迎来到我的直播间"}, member(nullptr)},
      {{"{{.Msg}}|{{.N}}|{{.GiftName}}", "<no value>|<no value>|<no value>"}, member("Alice")},
      {{"{{.}}", "map[NickName:Alice]"}, member("Alice")},
      {{"{{.}}", "map[NickName:]"}, member(nullptr)},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText);
    log::Capture capture;
    EXPECT_EQ(allTemplates(c.templateText).renderEnterReply(message), c.want);
  }
}

TEST(ChatReply, InsertsTheCommentAsItIs) {
  const std::vector<std::pair<Case, protobuf::ChatEvent>> cases = {
      {{"{{.NickName}}说:{{.Msg}}", "Bob说:hello"}, chat("Bob", "hello")},
      {{"{{.NickName}}说:{{.Msg}}", "说:hello"}, chat(nullptr, "hello")},
      {{"{{.Msg}}", "{{.N}}"}, chat("Bob", "{{.N}}")},
      {{"{{.Msg}}", "<b>a & b</b> <!-- x -->"}, chat("Bob", "<b>a & b</b> <!-- x -->")},
      {{"{{.}}", "map[Msg:hi NickName:Bob]"}, chat("Bob", "hi")},
      {{"{{.N}}", "<no value>"}, chat("Bob", "hi")},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText + " / " + message.content);
    log::Capture capture;
    EXPECT_EQ(allTemplates(c.templateText).renderChatReply(message), c.want);
  }
}

TEST(GiftReply, UsesTheComboCountAndTheGiftName) {
  const std::vector<std::pair<Case, protobuf::GiftEvent>> cases = {
      {{"感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}", "感谢Ann 送的 7个 Rose"}, gift("Ann", "Rose", 7)},
      {{"{{.N}}", "18446744073709551615"}, gift("Ann", "Rose", UINT64_MAX)},
      {{"[{{.GiftName}}]", "[]"}, gift("Ann", nullptr, 1)},
      {{"[{{.NickName}}]", "[]"}, gift(nullptr, "Rose", 1)},
      {{"{{.}}", "map[GiftName:Rose N:7 NickName:Ann]"}, gift("Ann", "Rose", 7)},
      {{"{{if ge .N 10}}big{{else}}small{{end}}", "small"}, gift("Ann", "Rose", 9)},
      {{"{{if ge .N 10}}big{{else}}small{{end}}", "big"}, gift("Ann", "Rose", 10)},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText);
    log::Capture capture;
    EXPECT_EQ(allTemplates(c.templateText).renderGiftReply(message), c.want);
  }
}

TEST(LikeReply, UsesTheTotal) {
  const std::vector<std::pair<Case, protobuf::LikeEvent>> cases = {
      {{"感谢{{.NickName}}的 {{.N}}个点赞", "感谢Cat的 0个点赞"}, like("Cat", 0)},
      {{"{{.N}}", "12345678901234"}, like("Cat", 12345678901234ULL)},
      {{"{{.}}", "map[N:42 NickName:]"}, like(nullptr, 42)},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText);
    log::Capture capture;
    EXPECT_EQ(allTemplates(c.templateText).renderLikeReply(message), c.want);
  }
}

TEST(Replies, EachUsesItsOwnTemplate) {
  Replies replies(configWith("enter {{.NickName}}", "chat {{.Msg}}", "gift {{.N}}", "like {{.N}}"));
  log::Capture capture;
  EXPECT_EQ(replies.renderEnterReply(member("A")), "enter A");
  EXPECT_EQ(replies.renderChatReply(chat("A", "m")), "chat m");
  EXPECT_EQ(replies.renderGiftReply(gift("A", "g", 2)), "gift 2");
  EXPECT_EQ(replies.renderLikeReply(like("A", 3)), "like 3");
}

TEST(Replies, EmptyTemplateGivesEmptyTextAndPrintsNothing) {
  Replies replies = allTemplates("");
  log::Capture capture;
  EXPECT_EQ(replies.renderEnterReply(member("A")), "");
  EXPECT_EQ(replies.renderChatReply(chat("A", "{{.NickName")), "");
  EXPECT_EQ(replies.renderGiftReply(gift("A", "g", 2)), "");
  EXPECT_EQ(replies.renderLikeReply(like("A", 3)), "");
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST(Replies, PrintTheTemplateLineForEveryRendering) {
  Replies replies(configWith("", "", "{{.N}}个{{.GiftName}}", ""));
  log::Capture capture;
  EXPECT_EQ(replies.renderGiftReply(gift("Ann", "Rose", 3)), "3个Rose");
  EXPECT_EQ(replies.renderGiftReply(gift(nullptr, nullptr, 0)), "0个");
  EXPECT_EQ(capture.out(),
            "tmpl: {{.N}}个{{.GiftName}} vars: map[GiftName:Rose N:3 NickName:Ann]\n"
            "tmpl: {{.N}}个{{.GiftName}} vars: map[GiftName: N:0 NickName:]\n");
}

TEST(Replies, BrokenTemplateGivesTheFallbackEveryTime) {
  Replies replies = allTemplates("{{.NickName");
  log::Capture capture;
  EXPECT_EQ(replies.renderEnterReply(member("A")), "出错啦，请先重启程序试试");
  EXPECT_EQ(replies.renderEnterReply(member("B")), "出错啦，请先重启程序试试");
  std::string err = capture.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("unclosed action"), std::string::npos) << err;
}

TEST(Replies, OutliveTheSettingsTheyWereMadeFrom) {
  auto config = std::make_unique<RoomTtsConfig>(configWith("hi {{.NickName}}", "", "", ""));
  Replies replies(*config);
  config.reset();
  log::Capture capture;
  EXPECT_EQ(replies.renderEnterReply(member("A")), "hi A");
}

}  // namespace
}  // namespace ovantra::app
