#pragma once
// The rune classes of the template language as ranges of code points, generated at build time
// from the Unicode Character Database (rune_classes.cmake). Sorted, disjoint, and only the
// classes other than "neither" are listed.

namespace ovantra::tmpl::detail {

enum RuneClass : unsigned char {
  kNeither = 0,
  kPrintable = 1,      // marks, numbers other than decimal digits, punctuation, symbols
  kLetterOrDigit = 2,  // letters and decimal digits (printable as well)
};

struct RuneRange {
  char32_t first;
  char32_t last;
  unsigned char runeClass;
};

extern const RuneRange kRuneRanges[];
extern const unsigned kRuneRangeCount;

}  // namespace ovantra::tmpl::detail
