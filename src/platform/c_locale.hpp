#pragma once
// Reading numbers the way the C locale writes them, whatever the program's locale says about
// decimal points.

namespace ovantra::platform {

struct ParsedDouble {
  double value = 0;
  bool outOfRange = false;  // strtod's ERANGE: too large (±HUGE_VAL) or too small
};

// strtod of `text` (decimal or hexadecimal) in the C locale.
ParsedDouble parseDoubleInCLocale(const char* text);

}  // namespace ovantra::platform
