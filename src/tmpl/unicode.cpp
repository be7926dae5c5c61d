#include "tmpl/unicode.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace ovantra::tmpl::detail {
namespace {

uint32_t categoryMask(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)); }

}  // namespace

bool isPrint(char32_t r) {
  // ASCII, the bulk of every template, without a table lookup.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > utf8::kMaxRune) return false;
  return (categoryMask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r > utf8::kMaxRune) return false;
  return (categoryMask(r) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

}  // namespace ovantra::tmpl::detail
