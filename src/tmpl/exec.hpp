#pragma once
// Runs a parsed template over the variable map and collects its output in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/parser.hpp"
#include "tmpl/tmpl.hpp"

namespace ovantra::tmpl::detail {

// Limits that keep any template, however hostile, cheap: the output and every computed text
// stay below kMaxOutput bytes, one rendering performs at most kMaxSteps steps (nodes walked
// plus loop iterations), templates call templates at most kMaxTemplateDepth deep, and those
// calls together with the if, with and range blocks around them nest at most kMaxNestingDepth
// deep.
inline constexpr size_t kMaxOutput = 1 << 20;
inline constexpr int64_t kMaxSteps = 1000000;
inline constexpr int kMaxTemplateDepth = 1000;
inline constexpr int kMaxNestingDepth = 3000;

// Executes the template named kTemplateName. On failure returns false with the error text;
// `out` then holds whatever was produced before the failure.
bool execute(const Tree& tree, const Variables& variables, std::string& out, std::string& error);

// The fast path for templates made only of text and plain field references such as
// "{{.NickName}}": renders them without a parse tree. Returns false, with `out` unspecified,
// when the template uses anything else.
bool renderSimple(std::string_view text, const Variables& variables, std::string& out);

// A template made only of text and plain field references is kept as its pieces: a text to copy,
// then the name of the value to insert (empty after the last text).
struct PlainPiece {
  std::string_view text;
  std::string name;
};

// The parsed form behind a Template. The tree's nodes view `text`, so a Compiled is never moved
// or copied once made.
struct Compiled {
  std::string text;
  Tree tree;
  bool parsed = false;
  std::string parseError;  // when not parsed
  bool plain = false;      // rendered from `pieces` instead of the tree
  std::vector<PlainPiece> pieces;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
};

// Parses `text` once. Throws only on allocation failure.
std::shared_ptr<const Compiled> compile(std::string_view text);

// Renders a compiled template: from its pieces when it is plain, otherwise by executing its tree.
bool renderCompiled(const Compiled& compiled, const Variables& variables, std::string& out, std::string& error);

// The full engine: parse, then execute. Buffers are reused per thread. Throws only on
// allocation failure.
bool renderGeneral(std::string_view text, const Variables& variables, std::string& out, std::string& error);

}  // namespace ovantra::tmpl::detail
