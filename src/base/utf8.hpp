#pragma once
// UTF-8 as RFC 3629 defines it, and nothing looser: no overlong forms, no encoded surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequences. Every part of the program
// that reads or writes UTF-8 goes through these functions, so they all agree on what is valid.
//
// Decoding never fails: a byte that does not start a well-formed sequence decodes as U+FFFD
// with width 1, so a caller that steps by the width walks over damaged text one byte at a time.
// A well-formed U+FFFD in the input decodes with width 3, which tells the two apart.
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovantra::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  int width;  // 0 only for an empty input
};

// Decodes the rune at the start of `s`.
inline Decoded decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and runes above
  // U+10FFFF (F4); the later bytes are plain continuation bytes.
  int length;
  char32_t rune;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(length)) return {kRuneError, 1};
  if (byte(1) < low || byte(1) > high) return {kRuneError, 1};
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (int i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, length};
}

// Whether `r` is a Unicode scalar value, i.e. has a UTF-8 form.
inline constexpr bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

namespace detail {

// The length of the plain ASCII run at the start of [p, end), in steps of 16 bytes (the caller
// checks the rest byte by byte).
inline size_t asciiPrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  while (end - p >= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) != 0) break;
    p += 16;
  }
#else
  while (end - p >= 16) {
    uint64_t first, second;
    std::memcpy(&first, p, 8);
    std::memcpy(&second, p + 8, 8);
    if (((first | second) & 0x8080808080808080ULL) != 0) break;
    p += 16;
  }
#endif
  return static_cast<size_t>(p - start);
}

}  // namespace detail

// Whether the whole of `s` is well-formed UTF-8.
inline bool isValid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Plain ASCII (ids, addresses, most keys) is the common case: whole words at a time, and the
  // last bytes of a long text as one overlapping word.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  uint64_t first = 0, last = 0;
  if (s.size() >= 16) {
    p += detail::asciiPrefix(p, end);
    if (p == end) return true;
    if (end - p < 16) {
      std::memcpy(&first, end - 16, 8);
      std::memcpy(&last, end - 8, 8);
      if (((first | last) & kHighBits) == 0) return true;
    }
  } else if (s.size() >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&last, end - 8, 8);
    if (((first | last) & kHighBits) == 0) return true;
  } else {
    std::memcpy(&first, p, s.size());
    if ((first & kHighBits) == 0) return true;
  }
  while (p < end) {
    if (end - p >= 16) {
      const size_t run = detail::asciiPrefix(p, end);
      p += run;
      if (run > 0) continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Decoded d = decodeRune(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
    if (d.width == 1) return false;  // A lead byte >= 0x80 that decodes alone is an error.
    p += d.width;
  }
  return true;
}

// Appends the UTF-8 form of `r`; a rune that has none (a surrogate, above U+10FFFF) becomes U+FFFD.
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

// Counts runes the way stepping by decodeRune's width does: every invalid byte is one rune.
inline size_t runeCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(decodeRune(s).width));
    ++count;
  }
  return count;
}

}  // namespace ovantra::utf8
