#pragma once
// Formatting of template values: the default printing ("{{.N}}", print, println), printf with
// its verbs and flags, quoting, and the html/js/urlquery escapers.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.hpp"

namespace ovantra::tmpl::detail {

// Widths and precisions above this are refused rather than honoured, so that no format
// string can ask for megabytes of padding.
inline constexpr int kMaxFormatWidth = 10000;

// A double-quoted literal with escapes; asciiOnly also escapes every non-ASCII rune.
std::string quote(std::string_view s, bool asciiOnly = false);
// A single-quoted rune literal such as 'x' or '\n'.
std::string quoteRune(char32_t r, bool asciiOnly = false);
// "U+0041 'A'" (the quoted form only when printable).
std::string formatRuneVerbose(char32_t r);

// Appends v as the default printing does (map[...] for the map, <nil> for nil).
void appendValue(std::string& out, const Val& v);

// print: operands are joined with a space where neither side is a text.
std::string sprint(std::span<const Val> args);
// println: operands are always separated by a space, and a newline ends the text.
std::string sprintln(std::span<const Val> args);
// printf. Returns false with `error` set when a width or precision exceeds kMaxFormatWidth.
bool sprintf(std::string& out, std::string_view format, std::span<const Val> args, std::string& error);

std::string htmlEscape(std::string_view s);
std::string jsEscape(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace ovantra::tmpl::detail
