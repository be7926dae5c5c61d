#pragma once
// Runs a parsed template over the variable map and collects its output in memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/parser.hpp"
#include "tmpl/tmpl.hpp"

namespace ovantra::tmpl::detail {

// Limits that keep any template, however hostile, cheap: the output and every computed text
// stay below kMaxOutput bytes, and one rendering performs at most kMaxSteps steps (nodes
// walked plus loop iterations) with calls nested at most kMaxCallDepth deep.
inline constexpr size_t kMaxOutput = 1 << 20;
inline constexpr int64_t kMaxSteps = 1000000;
inline constexpr int kMaxCallDepth = 1000;

// Executes the template named kTemplateName. On failure returns false with the error text;
// `out` then holds whatever was produced before the failure.
bool execute(const Tree& tree, const Variables& variables, std::string& out, std::string& error);

// The fast path for templates made only of text and plain field references such as
// "{{.NickName}}": renders them without a parse tree. Returns false, with `out` unspecified,
// when the template uses anything else.
bool renderSimple(std::string_view text, const Variables& variables, std::string& out);

// The full engine: parse, then execute. Buffers are reused per thread. Throws only on
// allocation failure.
bool renderGeneral(std::string_view text, const Variables& variables, std::string& out, std::string& error);

}  // namespace ovantra::tmpl::detail
