#include "tmpl/tmpl.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <exception>
#include <vector>

#include "platform/thread_cache.hpp"
#include "log/log.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/lexer.hpp"
#include "tmpl/parser.hpp"
#include "tmpl/value.hpp"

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

Error allocationError(const char* what) {
  return Error{std::string("template: ") + std::string(detail::kTemplateName) + ": " + what};
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

namespace detail {

namespace {

void appendEntry(std::string& out, const Variables& variables, std::string_view name) {
  auto found = findEntry(variables, name);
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
}

// Walks a template made only of text and plain "{{.Name}}" references, handing each text and
// each name to the callbacks. Returns false as soon as anything else turns up.
template <typename OnText, typename OnName>
bool scanPlain(std::string_view text, OnText&& onText, OnName&& onName) {
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      onText(text.substr(pos));
      return true;
    }
    size_t p = open + 2;
    if (p + 1 >= text.size() || text[p] != '.' || !isNameStart(text[p + 1])) return false;
    size_t nameStart = ++p;
    while (p < text.size() && isNameChar(text[p])) ++p;
    if (p + 1 >= text.size() || text[p] != '}' || text[p + 1] != '}') return false;
    onText(text.substr(pos, open - pos));
    onName(text.substr(nameStart, p - nameStart));
    pos = p + 2;
  }
}

}  // namespace

bool renderSimple(std::string_view text, const Variables& variables, std::string& out) {
  out.clear();
  return scanPlain(
      text, [&](std::string_view piece) { out.append(piece); },
      [&](std::string_view name) { appendEntry(out, variables, name); });
}

std::shared_ptr<const Compiled> compile(std::string_view text) {
  auto compiled = std::make_shared<Compiled>();
  compiled->text = text;
  std::string_view source = compiled->text;
  std::vector<PlainPiece>& pieces = compiled->pieces;
  compiled->plain = scanPlain(
      source,
      [&](std::string_view piece) {
        pieces.push_back(PlainPiece{piece, {}});
      },
      [&](std::string_view name) { pieces.back().name = name; });
  if (compiled->plain) {
    compiled->parsed = true;
    return compiled;
  }
  pieces.clear();
  std::vector<Token>& tokens = platform::threadCache<std::vector<Token>>();
  compiled->parsed = parse(source, compiled->tree, tokens, compiled->parseError);
  if (tokens.capacity() > 4096) std::vector<Token>().swap(tokens);
  if (!compiled->parsed) compiled->tree.clear();
  compiled->tree.nodes.shrink_to_fit();
  return compiled;
}

bool renderCompiled(const Compiled& compiled, const Variables& variables, std::string& out, std::string& error) {
  out.clear();
  if (compiled.plain) {
    for (const PlainPiece& piece : compiled.pieces) {
      out.append(piece.text);
      if (!piece.name.empty()) appendEntry(out, variables, piece.name);
    }
    return true;
  }
  if (!compiled.parsed) {
    error = compiled.parseError;
    return false;
  }
  return execute(compiled.tree, variables, out, error);
}

bool renderGeneral(std::string_view text, const Variables& variables, std::string& out, std::string& error) {
  Workspace& workspace = platform::threadCache<Workspace>();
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

namespace {

// Line and character column of a byte offset.
Problem located(std::string message, std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Problem problem;
  problem.message = std::move(message);
  const std::string_view before = text.substr(0, offset);
  problem.line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  // Continuation bytes (10xxxxxx) do not start a character.
  problem.column = 1 + static_cast<int>(std::count_if(before.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                                       before.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  return problem;
}

// "template: tmpl:LINE:COLUMN: ..." (an execution error; COLUMN counts bytes from 0): the byte
// offset it names, if the text has one.
std::optional<size_t> executionOffset(std::string_view message, std::string_view text) {
  const std::string prefix = "template: " + std::string(detail::kTemplateName) + ":";
  if (!message.starts_with(prefix)) return std::nullopt;
  message.remove_prefix(prefix.size());
  size_t line = 0;
  size_t column = 0;
  auto [afterLine, lineError] = std::from_chars(message.data(), message.data() + message.size(), line);
  if (lineError != std::errc{} || afterLine == message.data() + message.size() || *afterLine != ':') return std::nullopt;
  auto [afterColumn, columnError] = std::from_chars(afterLine + 1, message.data() + message.size(), column);
  if (columnError != std::errc{} || afterColumn == afterLine + 1 || line == 0) return std::nullopt;
  size_t offset = 0;
  for (size_t seen = 1; seen < line; ++seen) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return std::nullopt;
    ++offset;
  }
  return offset + column;
}

}  // namespace

std::optional<Problem> check(std::string_view templateText, const Variables& sample) {
  detail::Tree tree;
  std::vector<detail::Token> tokens;
  std::string error;
  int32_t errorOffset = 0;
  try {
    if (!detail::parse(templateText, tree, tokens, error, errorOffset)) {
      return located(std::move(error), templateText, static_cast<size_t>(std::max(errorOffset, 0)));
    }
    std::string out;
    if (detail::execute(tree, sample, out, error)) return std::nullopt;
  } catch (const std::exception& e) {
    return Problem{std::string("template: ") + e.what(), 1, 1};
  }
  const size_t offset = executionOffset(error, templateText).value_or(0);
  return located(std::move(error), templateText, offset);
}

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
    return allocationError(e.what());
  } catch (...) {
    return allocationError("unexpected failure");
  }
}

namespace {

// The "tmpl:" console line, then the rendering or, on failure, one error line and the fallback.
template <typename Render>
std::string processWith(std::string_view templateText, const Variables& variables, Render&& renderText) {
  try {
    std::string line;
    line.reserve(templateText.size() + 32 * (variables.size() + 1));
    line += "tmpl: ";
    line += templateText;
    line += " vars: ";
    appendVariables(line, variables);
    log::console(line);

    Result<std::string> rendered = renderText();
    if (rendered.ok()) return std::move(rendered).value();
    log::error(rendered.error().message);
  } catch (...) {
    // Logging itself failed (out of memory); the fallback reply is still the right answer.
  }
  return std::string(kFallbackText);
}

}  // namespace

std::string ProcessString(std::string_view templateText, const Variables& variables) {
  return processWith(templateText, variables, [&] { return render(templateText, variables); });
}

Template::Template() : compiled(detail::compile({})) {}

Template::Template(std::shared_ptr<const detail::Compiled> parsed) : compiled(std::move(parsed)) {}

Template Template::parse(std::string_view templateText) { return Template(detail::compile(templateText)); }

const std::string& Template::text() const { return compiled->text; }

Result<std::string> Template::render(const Variables& variables) const {
  try {
    std::string out;
    out.reserve(compiled->text.size() + 64);
    std::string error;
    if (!detail::renderCompiled(*compiled, variables, out, error)) return Error{std::move(error)};
    return out;
  } catch (const std::exception& e) {
    return allocationError(e.what());
  } catch (...) {
    return allocationError("unexpected failure");
  }
}

std::string Template::process(const Variables& variables) const {
  return processWith(compiled->text, variables, [&] { return render(variables); });
}

std::string Template::process(const Variables& shown, const Variables& variables) const {
  return processWith(compiled->text, shown, [&] { return render(variables); });
}

}  // namespace ovantra::tmpl
