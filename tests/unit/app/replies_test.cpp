#include "app/replies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

std::shared_ptr<const RoomTtsConfig> configWith(std::string enter, std::string chat, std::string gift,
                                                std::string like) {
  RoomTtsConfig config;
  config.RoomId = "123";
  config.Voice = "zh-CN-XiaoxiaoNeural";
  config.EnterMsg = std::move(enter);
  config.ChatMsg = std::move(chat);
  config.GiftMsg = std::move(gift);
  config.LikeMsg = std::move(like);
  return std::make_shared<const RoomTtsConfig>(std::move(config));
}

std::shared_ptr<const RoomTtsConfig> allTemplates(const std::string& text) {
  return configWith(text, text, text, text);
}

douyin::MemberMessage member(const char* nickName) {
  douyin::MemberMessage message;
  if (nickName != nullptr) message.mutable_user()->set_nickname(nickName);
  return message;
}

douyin::ChatMessage chat(const char* nickName, const std::string& content) {
  douyin::ChatMessage message;
  if (nickName != nullptr) message.mutable_user()->set_nickname(nickName);
  message.set_content(content);
  return message;
}

douyin::GiftMessage gift(const char* nickName, const char* giftName, uint64_t comboCount) {
  douyin::GiftMessage message;
  if (nickName != nullptr) message.mutable_user()->set_nickname(nickName);
  if (giftName != nullptr) message.mutable_gift()->set_name(giftName);
  message.set_combocount(comboCount);
  return message;
}

douyin::LikeMessage like(const char* nickName, uint64_t total) {
  douyin::LikeMessage message;
  if (nickName != nullptr) message.mutable_user()->set_nickname(nickName);
  message.set_total(total);
  message.set_count(5);  // never exposed: only the total is N
  return message;
}

struct Case {
  std::string templateText;
  std::string want;
};

TEST(EnterBuilder, SetsOnlyTheNickname) {
  const std::vector<std::pair<Case, douyin::MemberMessage>> cases = {
      {{"欢迎{{.NickName}}来到我的直播间", "欢迎Alice来到我的直播间"}, member("Alice")},
      {{"欢迎{{.NickName}}来到我的直播间", "欢迎来到我的直播间"}, member(nullptr)},
      {{"{{.Msg}}|{{.N}}|{{.GiftName}}", "<no value>|<no value>|<no value>"}, member("Alice")},
      {{"{{.}}", "map[NickName:Alice]"}, member("Alice")},
      {{"{{.}}", "map[NickName:]"}, member(nullptr)},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText);
    log::Capture capture;
    EXPECT_EQ(makeEnterBuilder(allTemplates(c.templateText))(message), c.want);
  }
}

TEST(ChatBuilder, InsertsTheCommentAsItIs) {
  const std::vector<std::pair<Case, douyin::ChatMessage>> cases = {
      {{"{{.NickName}}说:{{.Msg}}", "Bob说:hello"}, chat("Bob", "hello")},
      {{"{{.NickName}}说:{{.Msg}}", "说:hello"}, chat(nullptr, "hello")},
      {{"{{.Msg}}", "{{.N}}"}, chat("Bob", "{{.N}}")},
      {{"{{.Msg}}", "<b>a & b</b> <!-- x -->"}, chat("Bob", "<b>a & b</b> <!-- x -->")},
      {{"{{.}}", "map[Msg:hi NickName:Bob]"}, chat("Bob", "hi")},
      {{"{{.N}}", "<no value>"}, chat("Bob", "hi")},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText + " / " + message.content());
    log::Capture capture;
    EXPECT_EQ(makeChatBuilder(allTemplates(c.templateText))(message), c.want);
  }
}

TEST(GiftBuilder, UsesTheComboCountAndTheGiftName) {
  const std::vector<std::pair<Case, douyin::GiftMessage>> cases = {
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
    EXPECT_EQ(makeGiftBuilder(allTemplates(c.templateText))(message), c.want);
  }
}

TEST(LikeBuilder, UsesTheTotal) {
  const std::vector<std::pair<Case, douyin::LikeMessage>> cases = {
      {{"感谢{{.NickName}}的 {{.N}}个点赞", "感谢Cat的 0个点赞"}, like("Cat", 0)},
      {{"{{.N}}", "12345678901234"}, like("Cat", 12345678901234ULL)},
      {{"{{.}}", "map[N:42 NickName:]"}, like(nullptr, 42)},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.templateText);
    log::Capture capture;
    EXPECT_EQ(makeLikeBuilder(allTemplates(c.templateText))(message), c.want);
  }
}

TEST(Builders, EachUsesItsOwnTemplate) {
  auto config = configWith("enter {{.NickName}}", "chat {{.Msg}}", "gift {{.N}}", "like {{.N}}");
  log::Capture capture;
  EXPECT_EQ(makeEnterBuilder(config)(member("A")), "enter A");
  EXPECT_EQ(makeChatBuilder(config)(chat("A", "m")), "chat m");
  EXPECT_EQ(makeGiftBuilder(config)(gift("A", "g", 2)), "gift 2");
  EXPECT_EQ(makeLikeBuilder(config)(like("A", 3)), "like 3");
}

TEST(Builders, EmptyTemplateGivesEmptyTextAndPrintsNothing) {
  auto config = allTemplates("");
  log::Capture capture;
  EXPECT_EQ(makeEnterBuilder(config)(member("A")), "");
  EXPECT_EQ(makeChatBuilder(config)(chat("A", "{{.NickName")), "");
  EXPECT_EQ(makeGiftBuilder(config)(gift("A", "g", 2)), "");
  EXPECT_EQ(makeLikeBuilder(config)(like("A", 3)), "");
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST(Builders, PrintTheTemplateLineForEveryRendering) {
  auto builder = makeGiftBuilder(configWith("", "", "{{.N}}个{{.GiftName}}", ""));
  log::Capture capture;
  EXPECT_EQ(builder(gift("Ann", "Rose", 3)), "3个Rose");
  EXPECT_EQ(builder(gift(nullptr, nullptr, 0)), "0个");
  EXPECT_EQ(capture.out(),
            "tmpl: {{.N}}个{{.GiftName}} vars: map[GiftName:Rose N:3 NickName:Ann]\n"
            "tmpl: {{.N}}个{{.GiftName}} vars: map[GiftName: N:0 NickName:]\n");
}

TEST(Builders, BrokenTemplateGivesTheFallbackEveryTime) {
  auto builder = makeEnterBuilder(allTemplates("{{.NickName"));
  log::Capture capture;
  EXPECT_EQ(builder(member("A")), "出错啦，请先重启程序试试");
  EXPECT_EQ(builder(member("B")), "出错啦，请先重启程序试试");
  std::string err = capture.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("unclosed action"), std::string::npos) << err;
}

TEST(Builders, KeepTheirSettingsAlive) {
  auto config = allTemplates("hi {{.NickName}}");
  auto builder = makeEnterBuilder(config);
  config.reset();
  log::Capture capture;
  EXPECT_EQ(builder(member("A")), "hi A");
}

}  // namespace
}  // namespace ovantra::app
