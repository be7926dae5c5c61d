/*
 * Parses with strtod_l() and a C locale made once, clearing errno first so that an earlier ERANGE
 * is not reported.
 */
#include <locale.h>
#include <stdlib.h>

#include <cerrno>

#include "platform/c_locale.hpp"

namespace ovantra::platform {

ParsedDouble parseDoubleInCLocale(const char* text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  double value = strtod_l(text, nullptr, cLocale);
  return ParsedDouble{value, errno == ERANGE};
}

}  // namespace ovantra::platform
