#include "tmpl/tmpl.hpp"

#include <charconv>
#include <exception>
#include <vector>

#include "log/log.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/lexer.hpp"
#include "tmpl/parser.hpp"

namespace ovantra::tmpl {
namespace {

void appendVariables(std::string& out, const Variables& variables) {
  out += "map[";
  bool first = true;
  for (const auto& [name, value] : variables) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += *text;
    } else {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, std::get<uint64_t>(value));
      (void)ec;  // 24 bytes always hold a 64-bit number
      out.append(digits, end);
    }
  }
  out += ']';
}

// Every rendering parses anew; the token and node buffers keep their memory between the
// renderings of one thread, so a reply costs few allocations. Oversized buffers left by a huge
// template are given back.
struct Workspace {
  detail::Tree tree;
  std::vector<detail::Token> tokens;

  void trim() {
    constexpr size_t kKeep = 4096;
    if (tokens.capacity() > kKeep) std::vector<detail::Token>().swap(tokens);
    if (tree.nodes.capacity() > kKeep) std::vector<detail::Node>().swap(tree.nodes);
    if (tree.strings.capacity() > kKeep) std::vector<std::string>().swap(tree.strings);
    if (tree.templates.capacity() > kKeep) tree.templates = {};
  }
};

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

namespace detail {

bool renderSimple(std::string_view text, const Variables& variables, std::string& out) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return true;
    }
    size_t p = open + 2;
    if (p + 1 >= text.size() || text[p] != '.' || !isNameStart(text[p + 1])) return false;
    size_t nameStart = ++p;
    while (p < text.size() && isNameChar(text[p])) ++p;
    if (text.substr(p, 2) != "}}") return false;
    out.append(text.substr(pos, open - pos));
    auto found = variables.find(std::string(text.substr(nameStart, p - nameStart)));
    if (found == variables.end()) {
      out += "<no value>";
    } else if (const auto* value = std::get_if<std::string>(&found->second)) {
      out += *value;
    } else {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, std::get<uint64_t>(found->second));
      (void)ec;
      out.append(digits, end);
    }
    pos = p + 2;
  }
}

bool renderGeneral(std::string_view text, const Variables& variables, std::string& out, std::string& error) {
  thread_local Workspace workspace;
  out.clear();
  try {
    bool rendered =
        parse(text, workspace.tree, workspace.tokens, error) && execute(workspace.tree, variables, out, error);
    workspace.tree.clear();
    workspace.trim();
    return rendered;
  } catch (...) {
    workspace = Workspace{};
    throw;
  }
}

}  // namespace detail

std::string formatVariables(const Variables& variables) {
  std::string text;
  appendVariables(text, variables);
  return text;
}

Result<std::string> render(std::string_view templateText, const Variables& variables) {
  try {
    std::string out;
    out.reserve(templateText.size() + 64);
    // Most reply templates are text with plain {{.Name}} references; those need no parse tree.
    if (detail::renderSimple(templateText, variables, out)) return out;
    std::string error;
    if (!detail::renderGeneral(templateText, variables, out, error)) return Error{std::move(error)};
    return out;
  } catch (const std::exception& e) {
    // Only allocation failures can get here; a reply must never take the room down.
    return Error{std::string("template: ") + std::string(detail::kTemplateName) + ": " + e.what()};
  } catch (...) {
    return Error{std::string("template: ") + std::string(detail::kTemplateName) + ": unexpected failure"};
  }
}

std::string ProcessString(std::string_view templateText, const Variables& variables) {
  try {
    std::string line;
    line.reserve(templateText.size() + 32 * (variables.size() + 1));
    line += "tmpl: ";
    line += templateText;
    line += " vars: ";
    appendVariables(line, variables);
    log::console(line);

    Result<std::string> rendered = render(templateText, variables);
    if (rendered.ok()) return std::move(rendered).value();
    log::error(rendered.error().message);
  } catch (...) {
    // Logging itself failed (out of memory); the fallback reply is still the right answer.
  }
  return std::string(kFallbackText);
}

}  // namespace ovantra::tmpl
