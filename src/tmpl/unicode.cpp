#include "tmpl/unicode.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "tmpl/rune_table.hpp"

namespace ovantra::tmpl::detail {
namespace {

// The classes of the Basic Multilingual Plane, two bits a code point (16 KB), unpacked from the
// ranges on first use: nearly every rune of a Chinese comment is there, and a lookup is then one
// load instead of a binary search over the ranges (about 20 ns each).
class PlaneZero {
 public:
  PlaneZero() {
    for (unsigned i = 0; i < kRuneRangeCount && kRuneRanges[i].first <= 0xFFFF; ++i) {
      const char32_t last = std::min<char32_t>(kRuneRanges[i].last, 0xFFFF);
      for (char32_t r = kRuneRanges[i].first; r <= last; ++r) {
        bits[r / 4] = static_cast<unsigned char>(bits[r / 4] | (kRuneRanges[i].runeClass << (2 * (r % 4))));
      }
    }
  }
  RuneClass classOf(char32_t r) const { return static_cast<RuneClass>((bits[r / 4] >> (2 * (r % 4))) & 3); }

 private:
  std::array<unsigned char, 0x10000 / 4> bits{};
};

RuneClass classOf(char32_t r) {
  if (r <= 0xFFFF) {
    static const PlaneZero planeZero;
    return planeZero.classOf(r);
  }
  const RuneRange* begin = kRuneRanges;
  const RuneRange* end = kRuneRanges + kRuneRangeCount;
  // The first range that ends at or after r; r is in it when it also starts at or before r.
  const RuneRange* found =
      std::lower_bound(begin, end, r, [](const RuneRange& range, char32_t rune) { return range.last < rune; });
  if (found == end || found->first > r) return kNeither;
  return static_cast<RuneClass>(found->runeClass);
}

}  // namespace

bool isPrint(char32_t r) {
  // ASCII, the bulk of every template, without a table lookup.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > utf8::kMaxRune) return false;
  return classOf(r) != kNeither;
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r > utf8::kMaxRune) return false;
  return classOf(r) == kLetterOrDigit;
}

}  // namespace ovantra::tmpl::detail
