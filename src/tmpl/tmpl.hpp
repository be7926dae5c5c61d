#pragma once
// Reply-text rendering with our own engine for the double-brace template language
// ("{{.NickName}}", "{{if ge .N 10}}...{{end}}", pipelines, printf, ...).
//
// Every call parses its template anew and keeps no state between calls, so all functions here
// are safe to call from any number of threads at once (the variable map is only read).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace ovantra::tmpl {

using Value = std::variant<std::string, uint64_t>;
using Variables = std::map<std::string, Value>;

// The reply spoken in place of one whose template cannot be parsed or executed.
inline constexpr std::string_view kFallbackText = "出错啦，请先重启程序试试";

// Prints "tmpl: <template> vars: map[...]" on the console, renders the template with the
// variables as its data, and returns the output. On a parse or execution error it writes one
// error-level line with the error's text and returns kFallbackText instead.
std::string ProcessString(std::string_view templateText, const Variables& variables);

// The rendering alone: no console line, no error line. The error's message is the engine's
// text, e.g. "template: tmpl:1: unclosed action".
Result<std::string> render(std::string_view templateText, const Variables& variables);

// The map as the console line writes it: "map[GiftName:Rose N:3]", names in ascending order.
std::string formatVariables(const Variables& variables);

}  // namespace ovantra::tmpl
