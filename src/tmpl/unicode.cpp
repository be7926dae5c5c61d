#include "tmpl/unicode.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "tmpl/rune_table.hpp"

namespace ovantra::tmpl::detail {
namespace {

RuneClass classOf(char32_t r) {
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
