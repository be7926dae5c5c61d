#include "app/speakable_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/utf8.hpp"

namespace ovantra::app {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kSymbolRanges[] = {
#include "symbol_ranges.inc"
};

// Each rule is one pass over the runes, so that the order of the rules is the order of the calls.
using Runes = std::u32string;

Runes decode(std::string_view text) {
  Runes runes;
  runes.reserve(text.size());
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decodeRune(text);
    runes.push_back(d.rune);
    text.remove_prefix(static_cast<size_t>(d.width));
  }
  return runes;
}

std::string encode(const Runes& runes) {
  std::string out;
  out.reserve(runes.size() * 3);
  for (char32_t r : runes) utf8::appendRune(out, r);
  return out;
}

void append(Runes& out, const char* text) {
  const Runes runes = decode(text);
  out += runes;
}

bool isAsciiLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool isAsciiDigit(char32_t r) { return r >= '0' && r <= '9'; }
bool isAsciiAlnum(char32_t r) { return isAsciiLetter(r) || isAsciiDigit(r); }
char32_t asciiLower(char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; }

// The CJK ideograph blocks: the unified ideographs with their extensions and the compatibility
// ideographs.
bool isIdeograph(char32_t r) {
  return (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x20000 && r <= 0x3134F);
}

bool isSpace(char32_t r) { return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x3000 || r == 0xA0; }

bool startsWithFolded(const Runes& runes, size_t at, std::string_view prefix) {
  if (runes.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(runes[at + i]) != static_cast<char32_t>(prefix[i])) return false;
  }
  return true;
}

// What an address is made of, short of brackets: "[" begins an emoticon more often than it
// belongs to an address in a comment.
bool isAddressRune(char32_t r) {
  if (isAsciiAlnum(r)) return true;
  return r < 0x80 && std::string_view("-._~:/?#@!$&'()*+,;=%").find(static_cast<char>(r)) != std::string_view::npos;
}

Runes links(const Runes& in) {
  Runes out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // Inside a word ("xwww.") nothing begins.
    const bool boundary = i == 0 || !isAsciiAlnum(in[i - 1]);
    size_t prefix = 0;
    if (boundary) {
      if (startsWithFolded(in, i, "https://")) {
        prefix = 8;
      } else if (startsWithFolded(in, i, "http://")) {
        prefix = 7;
      } else if (startsWithFolded(in, i, "www.") && i + 4 < in.size() && isAddressRune(in[i + 4])) {
        prefix = 4;
      }
    }
    if (prefix == 0) {
      out.push_back(in[i++]);
      continue;
    }
    i += prefix;
    while (i < in.size() && isAddressRune(in[i])) ++i;
    append(out, kLinkWord);
  }
  return out;
}

Runes emoticons(const Runes& in) {
  Runes out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '[') {
      size_t end = i + 1;
      while (end < in.size() && end - i <= 4 && (isAsciiLetter(in[end]) || isIdeograph(in[end]))) ++end;
      const size_t inside = end - i - 1;
      if (inside >= 1 && inside <= 4 && end < in.size() && in[end] == ']') {
        i = end + 1;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

Runes withoutSymbols(const Runes& in) {
  Runes out;
  out.reserve(in.size());
  std::copy_if(in.begin(), in.end(), std::back_inserter(out), [](char32_t r) { return !isSymbolOrEmoji(r); });
  return out;
}

Runes repeats(const Runes& in) {
  constexpr size_t kMostRepeats = 4;
  Runes out;
  out.reserve(in.size());
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    run = i > 0 && in[i] == in[i - 1] ? run + 1 : 1;
    if (run <= kMostRepeats) out.push_back(in[i]);
  }
  return out;
}

// A separator between digits ("1.666", "1,666") makes the digits one number.
bool joinsDigits(const Runes& in, size_t separator, size_t digit) {
  return (in[separator] == '.' || in[separator] == ',') && isAsciiDigit(in[digit]);
}

Runes digits(const Runes& in) {
  static constexpr std::array<const char*, 10> kChinese{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  Runes out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (!isAsciiDigit(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    size_t end = i;
    while (end < in.size() && isAsciiDigit(in[end])) ++end;
    const bool oneDigit = std::all_of(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(end),
                                      [&](char32_t r) { return r == in[i]; });
    const bool inWord = (i > 0 && isAsciiLetter(in[i - 1])) || (end < in.size() && isAsciiLetter(in[end]));
    const bool inNumber =
        (i >= 2 && joinsDigits(in, i - 1, i - 2)) || (end + 1 < in.size() && joinsDigits(in, end, end + 1));
    if (oneDigit && end - i >= 3 && !inWord && !inNumber) {
      for (size_t k = i; k < end; ++k) append(out, kChinese[in[k] - '0']);
    } else {
      out.append(in, i, end - i);
    }
    i = end;
  }
  return out;
}

Runes cut(Runes in, int maxChars) {
  if (maxChars <= 0 || in.size() <= static_cast<size_t>(maxChars)) return in;
  in.resize(static_cast<size_t>(maxChars));
  append(in, "等");
  return in;
}

Runes common(std::string_view text, const SpeakableRules& rules, bool nickname) {
  Runes runes = decode(text);
  if (rules.links) runes = links(runes);
  if (rules.emoticons) runes = emoticons(runes);
  if (nickname && rules.nicknames) runes = withoutSymbols(runes);
  if (rules.repeats) runes = repeats(runes);
  if (rules.digits) runes = digits(runes);
  return runes;
}

bool blank(const Runes& runes) { return std::all_of(runes.begin(), runes.end(), isSpace); }

}  // namespace

bool isSymbolOrEmoji(char32_t rune) {
  const auto* end = std::end(kSymbolRanges);
  const auto* at = std::upper_bound(std::begin(kSymbolRanges), end, rune,
                                    [](char32_t r, const RuneRange& range) { return r < range.first; });
  return at != std::begin(kSymbolRanges) && rune <= std::prev(at)->last;
}

std::string speakableComment(std::string_view text, const SpeakableRules& rules) {
  if (!rules.any()) return std::string(text);
  Runes runes = cut(common(text, rules, false), rules.maxCommentChars);
  // Nothing but spaces left is nothing to read.
  if (blank(runes)) return {};
  return encode(runes);
}

std::string speakableNickname(std::string_view text, const SpeakableRules& rules) {
  if (!rules.any()) return std::string(text);
  const Runes runes = common(text, rules, true);
  // A name the rules emptied, or none at all once names are cleaned, still names somebody.
  if (blank(runes) && (rules.nicknames || !text.empty())) return kNobodyName;
  return encode(runes);
}

std::string speakableGiftName(std::string_view text, const SpeakableRules& rules) {
  if (!rules.any()) return std::string(text);
  return encode(common(text, rules, false));
}

}  // namespace ovantra::app
