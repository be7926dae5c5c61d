#pragma once
// UTF-8 helpers shared by the lexer and the formatter. Invalid input never fails: a byte that
// does not start a valid sequence decodes as U+FFFD with width 1, like the template language's
// reference runtime does.

#include <cstdint>
#include <string>
#include <string_view>

namespace ovantra::tmpl::detail {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  int width;  // 0 only for an empty input
};

inline Decoded decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  int length;
  char32_t rune;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(length)) return {kRuneError, 1};
  for (int i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if ((length == 3 && rune < 0x800) || (length == 4 && (rune < 0x10000 || rune > kMaxRune)) ||
      (rune >= 0xD800 && rune <= 0xDFFF))
    return {kRuneError, 1};
  return {rune, length};
}

inline bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends the UTF-8 form of `r`; runes that cannot be encoded become U+FFFD.
inline void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Counts runes the way a range loop over the bytes does: every invalid byte is one rune.
inline size_t runeCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(decodeRune(s).width));
    ++count;
  }
  return count;
}

// Whether a rune is printable in the sense of the language's quoting rules: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Without the Unicode tables this is an
// approximation outside ASCII: controls, format characters, separators, non-ASCII spaces,
// private-use code points and non-characters are not printable, everything else is.
inline bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!validRune(r)) return false;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  return true;
}

// Letters and digits for identifiers. Outside ASCII this is again an approximation: every
// printable rune except the common punctuation and symbol blocks counts as a letter, so
// "{{.昵称}}" works while "{{.a…}}" does not.
inline bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (!isPrint(r) || r == kRuneError) return false;
  if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
  if ((r >= 0x2010 && r <= 0x2BFF) || (r >= 0x3001 && r <= 0x303F) || (r >= 0xFE30 && r <= 0xFE4F) ||
      (r >= 0xFF01 && r <= 0xFF0F) || (r >= 0xFF1A && r <= 0xFF20) || (r >= 0xFF3B && r <= 0xFF40) ||
      (r >= 0xFF5B && r <= 0xFF65) || (r >= 0x1F000 && r <= 0x1FAFF))
    return false;
  return true;
}

}  // namespace ovantra::tmpl::detail
