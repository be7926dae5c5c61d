#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/c_locale.hpp"

namespace ovantra::platform {

namespace {

// msvcrt's strtod reads no hexadecimal floats ("0x1p-2"), which C99 and the template language
// have; those go through from_chars, which takes them without the prefix.
ParsedDouble parseHexadecimal(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  text.remove_prefix(2);  // 0x
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::hex);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: as strtod would, ±HUGE_VAL when the binary exponent is
    // positive (too large), 0 otherwise (too small).
    std::string_view::size_type p = text.find_first_of("pP");
    bool large = p == std::string_view::npos || (p + 1 < text.size() && text[p + 1] != '-');
    value = large ? HUGE_VAL : 0.0;
    return ParsedDouble{negative ? -value : value, true};
  }
  return ParsedDouble{negative ? -value : value, false};
}

}  // namespace

ParsedDouble parseDoubleInCLocale(const char* text) {
  std::string_view view(text);
  std::string_view unsigned_ = view.substr(!view.empty() && (view.front() == '-' || view.front() == '+') ? 1 : 0);
  if (unsigned_.size() > 2 && unsigned_[0] == '0' && (unsigned_[1] == 'x' || unsigned_[1] == 'X')) {
    return parseHexadecimal(view);
  }
  static const _locale_t cLocale = _create_locale(LC_ALL, "C");
  errno = 0;
  double value = _strtod_l(text, nullptr, cLocale);
  return ParsedDouble{value, errno == ERANGE};
}

}  // namespace ovantra::platform
