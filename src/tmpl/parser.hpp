#pragma once
// Parses a template into a tree of nodes. All nodes live in one vector and refer to each other
// by index, so a parse costs a handful of allocations however many nodes it makes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/lexer.hpp"

namespace ovantra::tmpl::detail {

// Nesting of blocks and parentheses beyond this is refused, which bounds the recursion of
// both the parser and the executor.
inline constexpr int kMaxNesting = 100;

enum class NodeType : uint8_t {
  List,        // children: the items
  Text,        // src: the text
  Action,      // a: pipe
  Pipe,        // children: commands; a..b: declared variables (Variable nodes); flag: "=" not ":="
  Command,     // children: the arguments
  Field,       // src: ".A.B"
  Variable,    // src: "$x" or "$x.A.B"
  Chain,       // a: the operand; src: the fields ".A.B"
  Identifier,  // src: the function name; i: its index in kBuiltinNames
  Dot,
  Nil,
  Bool,      // flag: value
  Number,    // src: the text; flag: fits int64 (i); flag2: fits uint64 (u)
  String,    // src: the quoted literal; str: its value
  If,        // a: pipe; b: list; c: else list or -1
  Range,     // likewise
  With,      // likewise
  Template,  // str: the name; a: pipe or -1
  Break,
  Continue,
  End,   // only while parsing
  Else,  // only while parsing
};

struct Node {
  NodeType type;
  bool flag = false;
  bool flag2 = false;
  int32_t pos = 0;
  int32_t first = -1;
  int32_t last = -1;
  int32_t next = -1;
  int32_t count = 0;
  int32_t a = -1;
  int32_t b = -1;
  int32_t c = -1;
  int32_t declCount = 0;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t strIndex = -1;  // String: its value; Template: its name (in Tree::strings)
  std::string_view src;
};

struct Tree {
  std::string_view source;
  std::vector<Node> nodes;
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, int32_t>> templates;  // name -> root list

  const std::string& str(const Node& node) const { return strings[static_cast<size_t>(node.strIndex)]; }

  // Empties the tree but keeps its memory for the next parse.
  void clear() {
    nodes.clear();
    strings.clear();
    templates.clear();
  }

  int32_t find(std::string_view name) const {
    for (const auto& [templateName, root] : templates) {
      if (templateName == name) return root;
    }
    return -1;
  }
};

// The functions a template may call, by name. Identifier nodes carry their index here.
inline constexpr std::string_view kBuiltinNames[] = {"call",  "and",    "or",      "not",  "len", "index",    "slice",
                                                     "print", "printf", "println", "html", "js",  "urlquery", "eq",
                                                     "ne",    "lt",     "le",      "gt",   "ge"};

// The name every rendering gives its template; error texts carry it.
inline constexpr std::string_view kTemplateName = "tmpl";

// Parses `text` (which must outlive the tree) into `tree`, reusing the memory of `tree` and
// `tokens` from earlier parses. On failure returns false with the error text.
bool parse(std::string_view text, Tree& tree, std::vector<Token>& tokens, std::string& error);
// The same, and on failure the byte offset in `text` where the error was found.
bool parse(std::string_view text, Tree& tree, std::vector<Token>& tokens, std::string& error, int32_t& errorOffset);

// How a node reads in error texts, close to its source form.
std::string nodeString(const Tree& tree, int32_t index);

}  // namespace ovantra::tmpl::detail
