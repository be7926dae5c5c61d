// The viewer's values as they are read out: each rule, their order, what they leave alone, the
// switches that turn them off, and damaged text.

#include "app/speakable_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace ovantra::app {
namespace {

enum class Value { Comment, Nickname, Gift };

struct SpeakCase {
  const char* name;
  Value value;
  std::string given;
  std::string spoken;
  std::function<void(SpeakableRules&)> change = [](SpeakableRules&) {};
};

std::string speak(Value value, const std::string& given, const SpeakableRules& rules) {
  switch (value) {
    case Value::Comment:
      return speakableComment(given, rules);
    case Value::Nickname:
      return speakableNickname(given, rules);
    case Value::Gift:
      return speakableGiftName(given, rules);
  }
  return {};
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Fifty different characters, so that the repeat rule has nothing to shorten.
const std::string kFifty = repeated("一二三四五六七八九十", 5);

TEST(SpeakableTextTest, ReadsTheViewersValuesAsTheStreamerMeansThem) {
  const std::vector<SpeakCase> table = {
      // Links.
      {"an address in a comment", Value::Comment, "看https://a.example/x?y=1&z=%20好", "看链接好"},
      {"http, and www in capitals", Value::Comment, "http://a.b和WWW.Example.com 来", "链接和链接 来"},
      {"www inside a word is no link", Value::Comment, "awww.x", "awww.x"},
      {"a bare www. is no link", Value::Comment, "www.", "www."},
      // Emoticons.
      {"emoticon codes go", Value::Comment, "[比心][玫瑰]主播好[ok]", "主播好"},
      {"four letters at most", Value::Comment, "[abcde][abcd]", "[abcde]"},
      {"brackets that hold no code stay", Value::Comment, "[] [6] [比心", "[] [6] [比心"},
      // Repeats.
      {"a long run becomes four", Value::Comment, "哈哈哈哈哈哈哈哈哈哈", "哈哈哈哈"},
      {"four stay four", Value::Comment, "啊啊啊啊!!!!!", "啊啊啊啊!!!!"},
      // Digits.
      {"666", Value::Comment, "666", "六六六"},
      {"8888", Value::Comment, "8888", "八八八八"},
      {"zeros", Value::Comment, "000", "零零零"},
      {"repeats shorten first", Value::Comment, "66666666", "六六六六"},
      {"a year stays", Value::Comment, "2026", "2026"},
      {"two stay", Value::Comment, "66", "66"},
      {"beside Chinese", Value::Comment, "主播666 真的777", "主播六六六 真的七七七"},
      {"a code with letters stays", Value::Comment, "a666b Tom666 666x", "a666b Tom666 666x"},
      {"a decimal stays", Value::Comment, "1.666 6,666", "1.666 6,666"},
      // The cut, in characters.
      {"fifty characters stay", Value::Comment, kFifty, kFifty},
      {"the fifty-first is cut", Value::Comment, kFifty + "多", kFifty + "等"},
      {"cut after the other rules", Value::Comment, "[比心]" + kFifty, kFifty},
      {"no cut with 0", Value::Comment, kFifty + "多余", kFifty + "多余",
       [](SpeakableRules& r) { r.maxCommentChars = 0; }},
      {"a cut of 3", Value::Comment, "一二三四", "一二三等", [](SpeakableRules& r) { r.maxCommentChars = 3; }},
      // Comments keep their symbols; nothing but emoticons and spaces is nothing.
      {"symbols in a comment stay", Value::Comment, "✨好✨", "✨好✨"},
      {"emoticons alone", Value::Comment, " [比心][玫瑰] ", ""},
      {"mixed", Value::Comment, "主播666[比心]哈哈哈哈哈哈 www.x.com", "主播六六六哈哈哈哈 链接"},
      // Nicknames.
      {"sparkles", Value::Nickname, "✨小明✨", "小明"},
      {"a star before a CJK letter", Value::Nickname, "★彡", "彡"},
      {"a family sequence alone", Value::Nickname, "👨‍👩‍👧", kNobodyName},
      {"a flag and a skin tone", Value::Nickname, "🇨🇳小红👍🏻", "小红"},
      {"a keycap keeps its digit", Value::Nickname, "1️⃣号", "1号"},
      {"Latin letters, an underscore and two digits", Value::Nickname, "Tom_99", "Tom_99"},
      {"math and currency signs", Value::Nickname, "~$小A^+", "小A"},
      {"an empty name", Value::Nickname, "", kNobodyName},
      {"an emoticon name", Value::Nickname, "[比心]", kNobodyName},
      {"digits in a name", Value::Nickname, "阿666", "阿六六六"},
      {"names are not cut", Value::Nickname, kFifty + "多", kFifty + "多"},
      // Gift names: the comment's rules but the cut.
      {"a gift name", Value::Gift, "[比心]玫瑰", "玫瑰"},
      {"a long gift name", Value::Gift, kFifty + "多", kFifty + "多"},
      // Damaged text: each bad byte reads as U+FFFD, which a nickname loses (it is a symbol).
      {"bad bytes in a comment", Value::Comment, "\xff\xfe" "666\xc3", "\xEF\xBF\xBD\xEF\xBF\xBD六六六\xEF\xBF\xBD"},
      {"a truncated sequence in a name", Value::Nickname, "小\xe6\x98", "小"},
      {"bad bytes alone as a name", Value::Nickname, "\xff", kNobodyName},
      // Each switch turns its rule off, and only its rule.
      {"links off", Value::Comment, "www.a.com[ok]", "www.a.com", [](SpeakableRules& r) { r.links = false; }},
      {"emoticons off", Value::Comment, "[比心]666", "[比心]六六六", [](SpeakableRules& r) { r.emoticons = false; }},
      {"repeats off", Value::Comment, "哈哈哈哈哈66666", "哈哈哈哈哈六六六六六",
       [](SpeakableRules& r) { r.repeats = false; }},
      {"digits off", Value::Comment, "666哈哈哈哈哈", "666哈哈哈哈", [](SpeakableRules& r) { r.digits = false; }},
      {"nicknames off", Value::Nickname, "✨小明✨[ok]", "✨小明✨", [](SpeakableRules& r) { r.nicknames = false; }},
      {"nicknames off: an empty name stays empty", Value::Nickname, "", "",
       [](SpeakableRules& r) { r.nicknames = false; }},
      {"all off: damaged text as it came", Value::Nickname, "\xff[ok]666✨", "\xff[ok]666✨",
       [](SpeakableRules& r) { r = SpeakableRules::none(); }},
      {"all off: a comment as it came", Value::Comment, "https://a.b 哈哈哈哈哈哈 " + kFifty,
       "https://a.b 哈哈哈哈哈哈 " + kFifty, [](SpeakableRules& r) { r = SpeakableRules::none(); }},
  };
  for (const SpeakCase& c : table) {
    SCOPED_TRACE(c.name);
    SpeakableRules rules;
    c.change(rules);
    const std::string spoken = speak(c.value, c.given, rules);
    EXPECT_EQ(spoken, c.spoken);
    if (rules.any()) {
      EXPECT_TRUE(utf8::isValid(spoken));
    }
  }
}

// The generated table against characters of known categories, at the edges of its ranges.
TEST(SpeakableTextTest, SymbolTableKnowsSymbolsFromLetters) {
  const std::vector<std::pair<char32_t, bool>> table = {
      {U'$', true},      {U'+', true},      {U'^', true},      {U'©', true},     {U'★', true},
      {U'✨', true},     {0x1F600, true},   {0x1FAF8, true},   {0x1F1E6, true},  {0x200D, true},
      {0xFE0F, true},    {0x20E3, true},    {0x1F3FB, true},   {0xE0067, true},  {0xFFFD, true},
      {U'a', false},     {U'_', false},     {U'0', false},     {U'彡', false},   {U'小', false},
      {U'·', false},     {U'。', false},    {0x10FFFF, false}, {0, false},       {U'[', false},
  };
  for (const auto& [rune, symbol] : table) {
    SCOPED_TRACE(static_cast<unsigned>(rune));
    EXPECT_EQ(isSymbolOrEmoji(rune), symbol);
  }
}

}  // namespace
}  // namespace ovantra::app
