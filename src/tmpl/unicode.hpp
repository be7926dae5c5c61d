#pragma once
// The two character classes the template language takes from Unicode, with a table generated
// from the Unicode Character Database: which runes quoting and the js escaper print as they are,
// and which runes may make up a name.

namespace ovantra::tmpl::detail {

// Letters, marks, numbers, punctuation, symbols (general categories L, M, N, P and S) and the
// ASCII space. Everything else, unassigned code points and format characters such as U+0600
// included, is quoted as an escape.
bool isPrint(char32_t r);

// Letters (category L) and decimal digits (Nd), which together with '_' make up names such as
// ".NickName", "$x" and "printf".
bool isLetterOrDigit(char32_t r);

}  // namespace ovantra::tmpl::detail
