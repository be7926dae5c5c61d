// The JSON rules of the page's settings, as one table of texts and what they decode to.

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

#include "app/config_json.hpp"

namespace ovantra::app {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool ok;
  RoomTtsConfig want;  // checked when ok
};

// The six string fields of the page's form, in their order.
RoomTtsConfig fields(std::string roomId, std::string voice, std::string enter, std::string like, std::string gift,
                     std::string chat) {
  RoomTtsConfig config;
  config.roomId = std::move(roomId);
  config.voice = std::move(voice);
  config.enterTemplate = std::move(enter);
  config.likeTemplate = std::move(like);
  config.giftTemplate = std::move(gift);
  config.chatTemplate = std::move(chat);
  return config;
}

RoomTtsConfig only(std::string roomId) {
  RoomTtsConfig config;
  config.roomId = std::move(roomId);
  return config;
}

std::string deeplyNested(int depth) {
  return "{\"other\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"roomId\":\"1\"}";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Whole records.
      {"all fields",
       R"({"roomId":"123","voice":"zh-CN-XiaoxiaoNeural","enterMsg":"e","likeMsg":"l","giftMsg":"g","chatMsg":"c"})",
       true, fields("123", "zh-CN-XiaoxiaoNeural", "e", "l", "g", "c")},
      {"empty object", "{}", true, {}},
      {"top-level null", "null", true, {}},
      {"top-level null with spaces", " \t\n null \r\n", true, {}},
      {"whitespace around the object", "  {\"roomId\":\"7\"}\n\t ", true, only("7")},
      {"escapes resolved", R"({"roomId":"1","chatMsg":"a\"b\\c\n\u4f60\ud83d\ude00"})", true,
       fields("1", "", "", "", "", "a\"b\\c\n\xe4\xbd\xa0\xf0\x9f\x98\x80")},
      {"raw UTF-8 kept", "{\"enterMsg\":\"\xe6\xac\xa2\xe8\xbf\x8e\"}", true,
       fields("", "", "\xe6\xac\xa2\xe8\xbf\x8e", "", "", "")},
      // Keys: exact first, then without regard to case; unknown keys skipped.
      {"case-insensitive key", R"({"ROOMID":"5"})", true, only("5")},
      {"mixed-case key", R"({"RoOmId":"5","VOICE":"v"})", true, fields("5", "v", "", "", "", "")},
      {"later duplicate wins", R"({"roomId":"1","roomId":"2"})", true, only("2")},
      {"later folded duplicate wins over exact", R"({"roomId":"1","ROOMID":"2"})", true, only("2")},
      {"later exact wins over folded", R"({"roomid":"1","roomId":"2"})", true, only("2")},
      {"later null keeps the earlier value", R"({"roomId":"1","roomId":null})", true, only("1")},
      {"null leaves a field empty", R"({"roomId":"1","voice":null})", true, only("1")},
      {"unknown keys skipped with any value", R"({"x":1,"y":[1,{"z":true}],"w":{"a":null},"roomId":"9","v":false})",
       true, only("9")},
      {"near-miss key skipped", R"({"room_id":"1","roomIdd":"2","roomI":"3"})", true, {}},
      {"Kelvin sign folds to k",
       "{\"li\xe2\x84\xaa"
       "eMsg\":\"x\"}",
       true, fields("", "", "", "x", "", "")},
      {"long s folds to s", "{\"chatM\xc5\xbfg\":\"x\"}", true, fields("", "", "", "", "", "x")},
      {"Kelvin sign is not a k elsewhere", "{\"roomId\xe2\x84\xaa\":\"x\"}", true, {}},
      {"nesting below the limit in a skipped value", deeplyNested(kMaxConfigDepth - 1), true, only("1")},
      // Field values of the wrong type.
      {"number for roomId", R"({"roomId":123})", false, {}},
      {"number for a folded key", R"({"ROOMID":123})", false, {}},
      {"boolean for voice", R"({"voice":true})", false, {}},
      {"array for chatMsg", R"({"chatMsg":["a"]})", false, {}},
      {"object for giftMsg", R"({"giftMsg":{"a":"b"}})", false, {}},
      {"wrong type after a good duplicate", R"({"roomId":"1","roomId":2})", false, {}},
      // Top-level values other than an object or null.
      {"top-level string", R"("roomId")", false, {}},
      {"top-level number", "1", false, {}},
      {"top-level true", "true", false, {}},
      {"top-level array", R"([{"roomId":"1"}])", false, {}},
      // Text that is not exactly one JSON value.
      {"empty text", "", false, {}},
      {"only whitespace", "   ", false, {}},
      {"text after the value", R"({"roomId":"1"} x)", false, {}},
      {"second value", R"({"roomId":"1"}{})", false, {}},
      {"null followed by text", "null,", false, {}},
      {"unterminated object", R"({"roomId":"1")", false, {}},
      {"unterminated string", R"({"roomId":"1)", false, {}},
      {"trailing comma", R"({"roomId":"1",})", false, {}},
      {"single quotes", "{'roomId':'1'}", false, {}},
      {"bad escape", R"({"roomId":"\x"})", false, {}},
      {"control character in a string", "{\"roomId\":\"a\nb\"}", false, {}},
      {"nesting beyond the limit", deeplyNested(kMaxConfigDepth + 1), false, {}},
      // Text that is not well-formed UTF-8, in a value or in a key.
      {"overlong form in a value", "{\"chatMsg\":\"\xc0\xaf\"}", false, {}},
      {"encoded surrogate in a value", "{\"chatMsg\":\"\xed\xa0\x80\"}", false, {}},
      {"rune above U+10FFFF in a value", "{\"chatMsg\":\"\xf4\x90\x80\x80\"}", false, {}},
      {"truncated sequence in a value", "{\"chatMsg\":\"\xe4\xbd\"}", false, {}},
      {"overlong letter in a key",
       "{\"li\xc1\x8b"
       "eMsg\":\"x\"}",
       false,
       {}},
      {"lone surrogate escape", R"({"chatMsg":"\ud800"})", false, {}},
  };
  return table;
}

TEST(ConfigJsonTest, DecodesByTheRulesOfThePageSettings) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeRoomTtsConfig(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << (decoded.ok() ? std::string("decoded") : decoded.error().message);
    if (!c.ok) {
      EXPECT_FALSE(decoded.error().message.empty());
      continue;
    }
    const RoomTtsConfig& got = decoded.value();
    EXPECT_EQ(got.roomId, c.want.roomId);
    EXPECT_EQ(got.voice, c.want.voice);
    EXPECT_EQ(got.enterTemplate, c.want.enterTemplate);
    EXPECT_EQ(got.likeTemplate, c.want.likeTemplate);
    EXPECT_EQ(got.giftTemplate, c.want.giftTemplate);
    EXPECT_EQ(got.chatTemplate, c.want.chatTemplate);
  }
}

// The newer keys: a pasted push address (a string like the others), and the one boolean.
TEST(ConfigJsonTest, PushAddressAndAutoReconnect) {
  struct Optional {
    const char* name;
    std::string text;
    bool ok;
    std::optional<bool> autoReconnect;
    std::string pushUrl;
  };
  const std::vector<Optional> table = {
      {"absent", R"({"roomId":"1"})", true, std::nullopt, ""},
      {"false", R"({"autoReconnect":false})", true, false, ""},
      {"true", R"({"autoReconnect":true})", true, true, ""},
      {"folded key", R"({"AUTORECONNECT":false})", true, false, ""},
      {"null leaves it unset", R"({"autoReconnect":null})", true, std::nullopt, ""},
      {"later duplicate wins", R"({"autoReconnect":false,"autoReconnect":true})", true, true, ""},
      {"a string is not a boolean", R"({"autoReconnect":"false"})", false, std::nullopt, ""},
      {"a number is not a boolean", R"({"autoReconnect":0})", false, std::nullopt, ""},
      {"an object is not a boolean", R"({"autoReconnect":{}})", false, std::nullopt, ""},
      {"a boolean elsewhere stays skipped", R"({"x":true,"roomId":"2"})", true, std::nullopt, ""},
      {"push address", R"({"pushUrl":"wss://h/webcast/im/push/v2/?a=1"})", true, std::nullopt,
       "wss://h/webcast/im/push/v2/?a=1"},
      {"push address must be a string", R"({"pushUrl":true})", false, std::nullopt, ""},
  };
  for (const Optional& c : table) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeRoomTtsConfig(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << (decoded.ok() ? std::string("decoded") : decoded.error().message);
    if (!c.ok) continue;
    EXPECT_EQ(decoded.value().autoReconnect, c.autoReconnect);
    EXPECT_EQ(decoded.value().pushUrl, c.pushUrl);
  }
}

TEST(ConfigJsonTest, VeryDeepNestingFailsWithoutExhaustingTheStack) {
  std::string text = "{\"a\":" + std::string(1'000'000, '[');
  auto decoded = decodeRoomTtsConfig(text);
  ASSERT_FALSE(decoded.ok());
}

TEST(ConfigJsonTest, EachCallStartsFromAnEmptyRecord) {
  ASSERT_TRUE(decodeRoomTtsConfig(R"({"roomId":"1","voice":"v"})").ok());
  auto second = decodeRoomTtsConfig(R"({"chatMsg":"c"})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().roomId, "");
  EXPECT_EQ(second.value().voice, "");
  EXPECT_EQ(second.value().chatTemplate, "c");
}

struct FoldCase {
  std::string key;
  const char* field;
  bool equal;
};

TEST(ConfigJsonTest, KeyFoldEquals) {
  const std::vector<FoldCase> table = {
      {"roomId", "roomId", true},
      {"ROOMID", "roomId", true},
      {"roomid", "roomId", true},
      {"roomI", "roomId", false},
      {"roomIdx", "roomId", false},
      {"", "roomId", false},
      {"LIKEMSG", "likeMsg", true},
      {"li\xe2\x84\xaa"
       "emsg",
       "likeMsg", true},
      {"\xc5\xbf", "s", true},
      {"\xc5\xbf", "S", true},
      {"\xe2\x84\xaa", "s", false},
      {"r\xc3\xb6omId", "roomId", false},
      {"\xff"
       "oomId",
       "roomId", false},
      // Only well-formed UTF-8 names a field: overlong forms of a letter, or of the Kelvin sign,
      // and bytes beyond the last rune match nothing.
      {"li\xc1\x8b"
       "eMsg",
       "likeMsg", false},
      {"li\xe0\x81\xab"
       "eMsg",
       "likeMsg", false},
      {"li\xf0\x80\x81\xab"
       "eMsg",
       "likeMsg", false},
      {"li\xf0\x82\x84\xaa"
       "eMsg",
       "likeMsg", false},
      {"\xc1\xb3", "s", false},
      {"\xf7\x80\x81\xb3", "s", false},
  };
  for (const FoldCase& c : table) {
    EXPECT_EQ(keyFoldEquals(c.key, c.field), c.equal) << c.key << " vs " << c.field;
  }
}

}  // namespace
}  // namespace ovantra::app
