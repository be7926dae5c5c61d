// The one UTF-8 rule set: long lists of byte strings and what each function makes of them.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovantra::utf8 {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t rune;
  int width;
};

TEST(Utf8Test, DecodeRuneTakesOnlyWellFormedSequences) {
  const std::vector<DecodeCase> table = {
      {"empty", "", kRuneError, 0},
      {"NUL", std::string(1, '\0'), 0, 1},
      {"ASCII", "A", 'A', 1},
      {"last one-byte", "\x7f", 0x7F, 1},
      {"first two-byte", "\xc2\x80", 0x80, 2},
      {"last two-byte", "\xdf\xbf", 0x7FF, 2},
      {"first three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"CJK", "\xe4\xbd\xa0", 0x4F60, 3},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first after surrogates", "\xee\x80\x80", 0xE000, 3},
      {"well-formed U+FFFD", "\xef\xbf\xbd", 0xFFFD, 3},
      {"last three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
      {"first four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"emoji", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"last rune", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"only the first rune", "\xc3\xa9z", 0xE9, 2},
      // Overlong forms.
      {"overlong NUL C0", "\xc0\x80", kRuneError, 1},
      {"overlong C1", "\xc1\xbf", kRuneError, 1},
      {"overlong three-byte slash", "\xe0\x80\xaf", kRuneError, 1},
      {"overlong three-byte max", "\xe0\x9f\xbf", kRuneError, 1},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", kRuneError, 1},
      // Surrogates.
      {"high surrogate", "\xed\xa0\x80", kRuneError, 1},
      {"low surrogate", "\xed\xbf\xbf", kRuneError, 1},
      // Beyond U+10FFFF and bytes that never occur.
      {"U+110000", "\xf4\x90\x80\x80", kRuneError, 1},
      {"F5 lead", "\xf5\x80\x80\x80", kRuneError, 1},
      {"FF", "\xff", kRuneError, 1},
      {"lone continuation", "\x80", kRuneError, 1},
      // Truncated or interrupted sequences.
      {"two-byte cut", "\xc3", kRuneError, 1},
      {"three-byte cut after two", "\xe4\xbd", kRuneError, 1},
      {"four-byte cut after three", "\xf0\x9f\x98", kRuneError, 1},
      {"ASCII where a continuation belongs",
       "\xe4"
       "a\xa0",
       kRuneError, 1},
      {"lead where a continuation belongs", "\xf0\x9f\xc3\xa9", kRuneError, 1},
  };
  for (const DecodeCase& c : table) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodeRune(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.width, c.width);
  }
}

struct TextCase {
  const char* name;
  std::string bytes;
  bool valid;
  size_t runes;
};

TEST(Utf8Test, WholeTextsAreValidOnlyWhenEveryRuneIs) {
  const std::string ascii32(32, 'x');
  const std::vector<TextCase> table = {
      {"empty", "", true, 0},
      {"ASCII", "hello", true, 5},
      {"mixed", "a\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80", true, 4},
      {"long ASCII run", ascii32, true, 32},
      {"fault after a long ASCII run", ascii32 + "\xc0\x80", false, 34},
      {"fault inside a long run", std::string(20, 'x') + "\xed\xa0\x80" + std::string(20, 'y'), false, 43},
      {"valid after a long run", ascii32 + "\xe4\xbd\xa0" + ascii32, true, 65},
      {"overlong", "a\xc1\x81", false, 3},
      {"surrogate pair encoded separately", "\xed\xa0\xbd\xed\xb8\x80", false, 6},
      {"above the last rune", "\xf4\x90\x80\x80", false, 4},
      {"truncated at the end", "ab\xe4\xbd", false, 4},
      {"lone continuation", "\xbf", false, 1},
      // Every length around the word sizes, with the fault at the start, in the middle and at the end.
      {"7 ASCII", "abcdefg", true, 7},
      {"fault last of 7", "abcdef\xff", false, 7},
      {"fault first of 8",
       "\xff"
       "bcdefgh",
       false, 8},
      {"fault last of 15", "abcdefghijklmn\x80", false, 15},
      {"fault in the overlap of 17", "abcdefghi\xc0\xafjklmno", false, 17},
      {"fault last of 31", std::string(30, 'a') + "\xf4", false, 31},
      {"fault last of 64", std::string(63, 'a') + "\xe4", false, 64},
      {"fault first after 64", std::string(64, 'a') + "\xed\xa0\x80" + std::string(20, 'b'), false, 87},
      {"valid rune last of 65", std::string(63, 'a') + "\xc3\xa9", true, 64},
  };
  for (const TextCase& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValid(c.bytes), c.valid);
    EXPECT_EQ(runeCount(c.bytes), c.runes);
  }
}

TEST(Utf8Test, AppendRuneEncodesScalarValuesAndReplacesTheRest) {
  const std::vector<std::pair<char32_t, std::string>> table = {
      {0, std::string(1, '\0')},
      {'z', "z"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [rune, want] : table) {
    std::string out = "<";
    appendRune(out, rune);
    EXPECT_EQ(out, "<" + want) << std::hex << static_cast<uint32_t>(rune);
  }
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t r = 0; r <= kMaxRune + 1; ++r) {
    std::string encoded;
    appendRune(encoded, r);
    const Decoded d = decodeRune(encoded);
    if (validRune(r)) {
      ASSERT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(r));
      ASSERT_EQ(static_cast<size_t>(d.width), encoded.size());
      ASSERT_TRUE(isValid(encoded));
    } else {
      ASSERT_EQ(encoded, "\xef\xbf\xbd");
    }
  }
}

}  // namespace
}  // namespace ovantra::utf8
