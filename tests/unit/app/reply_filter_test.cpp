// The streamer's filters as the settings object states them: what each key does, and that a value
// of the wrong type costs only that key.

#include "app/page_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

using speech::UtteranceKind;

struct FilterCase {
  const char* name;
  const char* settings;
  ViewerEvent event;
  std::optional<std::string> reason;
};

TEST(ReplyFilterTest, SettingsDecideWhichEventsGetNoReply) {
  const ViewerEvent chat{UtteranceKind::Chat, 42, "小明", "今天真好", 0};
  const ViewerEvent gift{UtteranceKind::Gift, 7, "小红", "", 4};
  const ViewerEvent anonymousLike{UtteranceKind::Like, 0, "", "", 0};
  const std::vector<FilterCase> table = {
      {"no keys: today's behaviour", R"({"roomId":"1"})", chat, std::nullopt},
      {"not an object", "[1,2]", chat, std::nullopt},
      {"not JSON", "{", chat, std::nullopt},
      {"kind switched off", R"({"speakChat":false})", chat, "kind-off"},
      {"another kind switched off", R"({"speakGift":false})", chat, std::nullopt},
      {"user by id", R"({"blockedUsers":["42"]})", chat, "blocked-user"},
      {"user by nickname", R"({"blockedUsers":["小明"]})", chat, "blocked-user"},
      {"user by part of a nickname: no", R"({"blockedUsers":["小"]})", chat, std::nullopt},
      {"anonymous viewer is not user 0", R"({"blockedUsers":["0"]})", anonymousLike, std::nullopt},
      {"word in the comment", R"({"blockedWords":["真好"]})", chat, "blocked-word"},
      {"word in the nickname", R"({"blockedWords":["明"]})", chat, "blocked-word"},
      {"empty word matches nothing", R"({"blockedWords":[""]})", chat, std::nullopt},
      {"combo below the minimum", R"({"minGiftCombo":5})", gift, "combo-too-small"},
      {"combo at the minimum", R"({"minGiftCombo":4})", gift, std::nullopt},
      {"minimum applies to gifts only", R"({"minGiftCombo":5})", chat, std::nullopt},
      {"wrong type: switch left out", R"({"speakChat":"no","blockedUsers":["42"]})", chat, "blocked-user"},
      {"wrong type: list left out", R"({"blockedWords":"真好"})", chat, std::nullopt},
      {"list with a non-text: left out", R"({"blockedWords":["真好",3]})", chat, std::nullopt},
      {"negative minimum: left out", R"({"minGiftCombo":-1})", gift, std::nullopt},
  };
  log::setSinkForTesting([](log::Stream, std::string_view) {});
  for (const FilterCase& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whyFiltered(decodePageSettings(c.settings).filter, c.event), c.reason);
  }
  log::setSinkForTesting({});
}

TEST(ReplyFilterTest, TheAgeLimitIsReadInSecondsAndAWrongValueIsReported) {
  std::vector<std::string> lines;
  log::setSinkForTesting([&](log::Stream, std::string_view text) { lines.emplace_back(text); });
  EXPECT_EQ(decodePageSettings(R"({"maxReplyAgeSeconds":2.5})").filter.maxReplyAge, std::chrono::milliseconds(2500));
  EXPECT_EQ(decodePageSettings(R"({})").filter.maxReplyAge, std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(decodePageSettings(R"({"maxReplyAgeSeconds":"10"})").filter.maxReplyAge, std::nullopt);
  log::setSinkForTesting({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"maxReplyAgeSeconds\" is not a number"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ovantra::app
