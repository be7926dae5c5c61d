#pragma once
// Reply-text rendering with our own engine for the double-brace template language
// ("{{.NickName}}", "{{if ge .N 10}}...{{end}}", pipelines, printf, ...).
//
// ProcessString and render() parse their template anew on every call; a Template is parsed once
// and rendered many times. Neither keeps state between renderings, so every function here, and
// every const member of one Template, is safe to call from any number of threads at once (the
// variable map is only read).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

namespace detail {
struct Compiled;
}

// A template parsed once, for example when a room is connected, and rendered for every message.
// Parsing never fails outright: a template that cannot be parsed keeps its error, and every
// rendering reports that error just as parsing the text anew would.
class Template {
 public:
  // The empty template, which renders as the empty text.
  Template();
  static Template parse(std::string_view templateText);

  const std::string& text() const;

  // As render(text(), variables), without parsing again.
  Result<std::string> render(const Variables& variables) const;

  // As ProcessString(text(), variables): the "tmpl:" console line, then the output, or one
  // error-level line and kFallbackText.
  std::string process(const Variables& variables) const;
  // The same with the console line showing `shown`: the values as they came, where the
  // rendering uses them as they are read out.
  std::string process(const Variables& shown, const Variables& variables) const;

 private:
  explicit Template(std::shared_ptr<const detail::Compiled> compiled);
  std::shared_ptr<const detail::Compiled> compiled;
};

// What is wrong with a template, for its author: the engine's error text and where it was found
// (1-based line, and 1-based column counted in characters).
struct Problem {
  std::string message;
  int line = 1;
  int column = 1;
};

// Parses `templateText` and renders it with `sample`: nothing when both work, otherwise the
// first problem. The empty template has none.
std::optional<Problem> check(std::string_view templateText, const Variables& sample);

// The map as the console line writes it: "map[GiftName:Rose N:3]", names in ascending order.
std::string formatVariables(const Variables& variables);

}  // namespace ovantra::tmpl
