#include "tmpl/parser.hpp"


#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/c_locale.hpp"
#include "tmpl/format.hpp"
#include "tmpl/lexer.hpp"

namespace ovantra::tmpl::detail {
namespace {

int builtinIndex(std::string_view name) {
  for (size_t k = 0; k < std::size(kBuiltinNames); ++k) {
    if (kBuiltinNames[k] == name) return static_cast<int>(k);
  }
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal, escapes included. Returns false on a malformed escape.
// `multibyte` tells whether `value` is a rune (to be encoded) or a single byte (\x, octal).
bool unquoteChar(std::string_view& s, char quoteChar, char32_t& value, bool& multibyte) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quoteChar) && (quoteChar == '\'' || quoteChar == '"')) return false;
  if (c >= 0x80) {
    utf8::Decoded d = utf8::decodeRune(s);
    value = d.rune;
    multibyte = true;
    s.remove_prefix(static_cast<size_t>(d.width));
    return true;
  }
  if (c != '\\') {
    value = c;
    multibyte = false;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char escape = s[1];
  s.remove_prefix(2);
  multibyte = false;
  switch (escape) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case '\\':
      value = '\\';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = escape == 'x' ? 2 : escape == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = hexValue(s[k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      s.remove_prefix(n);
      if (escape == 'x') {
        value = v;
        return true;
      }
      if (!utf8::validRune(v)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      char32_t v = static_cast<char32_t>(escape - '0');
      if (s.size() < 2) return false;
      for (size_t k = 0; k < 2; ++k) {
        if (s[k] < '0' || s[k] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(s[k] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      value = v;
      return true;
    }
    case '\'':
    case '"':
      if (escape != quoteChar) return false;
      value = static_cast<char32_t>(escape);
      return true;
    default:
      return false;
  }
}

bool unquote(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.size() < 2) return false;
  char q = literal.front();
  if (literal.back() != q) return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (q == '`') {
    for (char c : body) {
      if (c == '`') return false;
      if (c != '\r') out += c;
    }
    return true;
  }
  while (!body.empty()) {
    char32_t value;
    bool multibyte;
    if (!unquoteChar(body, q, value, multibyte)) return false;
    if (multibyte) {
      utf8::appendRune(out, value);
    } else {
      out += static_cast<char>(value);
    }
  }
  return true;
}

bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class ParseStatus { Ok, Syntax, Range };

// Whether `s` reads as a finite 64-bit floating-point number in the language's syntax:
// decimal digits with an optional point and e-exponent, or 0x hex digits with an optional point
// and a mandatory p-exponent, an optional sign, underscores only between digits. Too large a
// value is no number; too small a one reads as zero.
ParseStatus parseFloatLiteral(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  if (body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x') {
    hex = true;
    i = 2;
  }
  auto isDigit = [&](char c) { return (c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
  bool underscores = false;
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
    } else if (isDigit(c)) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return ParseStatus::Syntax;
  char exponent = hex ? 'p' : 'e';
  if (i < body.size() && (body[i] | 0x20) == exponent) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (i >= body.size() || body[i] < '0' || body[i] > '9') return ParseStatus::Syntax;
    for (; i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_'); ++i) {
      if (body[i] == '_') underscores = true;
    }
  } else if (hex) {
    return ParseStatus::Syntax;
  }
  if (i != body.size()) return ParseStatus::Syntax;
  if (underscores && !underscoreOk(s)) return ParseStatus::Syntax;
  // Syntax is fine; now only the magnitude can fail. strtod in the C locale, whatever the
  // program's locale says about decimal points.
  std::string plain;
  for (char c : body) {
    if (c != '_') plain += c;
  }
  const platform::ParsedDouble parsed = platform::parseDoubleInCLocale(plain.c_str());
  return parsed.outOfRange && std::isinf(parsed.value) ? ParseStatus::Range : ParseStatus::Ok;
}

bool isFloatLiteral(std::string_view s) { return parseFloatLiteral(s) == ParseStatus::Ok; }

// The error that reading a complex token such as "1+2i" as a complex number gives, or the
// empty text when it reads fine. The reading is that of the scanning functions of Go's fmt
// package, which the language uses for these tokens.
std::string complexScanError(std::string_view text) {
  size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < text.size() && set.find(text[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  auto floatToken = [&]() {
    size_t start = i;
    if (accept("nN") && accept("aA") && accept("nN")) return text.substr(start, i - start);
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return text.substr(start, i - start);
    std::string_view digits = "0123456789_";
    std::string_view exponent = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exponent = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exponent)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    return text.substr(start, i - start);
  };
  const std::string syntaxError = "syntax error scanning complex number";
  std::string_view real = floatToken();
  size_t signAt = i;
  if (!accept("+-")) return syntaxError;
  floatToken();
  std::string_view imaginary = text.substr(signAt, i - signAt);
  if (!accept("i")) return syntaxError;
  for (std::string_view part : {real, imaginary}) {
    ParseStatus status = parseFloatLiteral(part);
    if (status != ParseStatus::Ok) {
      return "strconv.ParseFloat: parsing " + quote(part) + ": " +
             (status == ParseStatus::Range ? "value out of range" : "invalid syntax");
    }
  }
  return {};
}

// Unsigned integer with base prefixes (0x, 0o, 0b, leading 0 for octal) and digit-separating
// underscores; no sign.
ParseStatus parseUnsigned(std::string_view s0, uint64_t& value) {
  value = 0;
  std::string_view s = s0;
  if (s.empty()) return ParseStatus::Syntax;
  unsigned base = 10;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return ParseStatus::Syntax;
    }
    if (d >= base) return ParseStatus::Syntax;
    if (overflow) continue;
    if (value > (UINT64_MAX - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  if (underscores && !underscoreOk(s0)) return ParseStatus::Syntax;
  return overflow ? ParseStatus::Range : ParseStatus::Ok;
}

class Parser {
 public:
  Parser(std::string_view text, Tree& t, std::vector<Token>& tokenBuffer) : tree(t), tokens(tokenBuffer) {
    tree.clear();
    tree.source = text;
    lex(text, tokens, lexError);
  }

  bool run(std::string& error) {
    vars.assign(1, "$");
    int32_t root = newNode(NodeType::List, peek().pos);
    while (!failed && peek().type != Tok::Eof) {
      if (peek().type == Tok::LeftDelim) {
        size_t save = index;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        index = save;
      }
      int32_t n = textOrAction();
      if (failed) break;
      NodeType type = tree.nodes[static_cast<size_t>(n)].type;
      if (type == NodeType::End || type == NodeType::Else) {
        errorf("unexpected " + nodeString(tree, n));
        break;
      }
      append(root, n);
    }
    if (!failed) addTemplate(std::string(kTemplateName), root);
    if (!failed && !refusal.empty()) {
      failed = true;
      message = std::move(refusal);
      messagePos = refusalPos;
    }
    if (failed) error = std::move(message);
    return !failed;
  }

 private:
  Tree& tree;
  std::vector<Token>& tokens;
  std::string lexError;
  size_t index = 0;
  std::vector<std::string_view> vars;
  int rangeDepth = 0;
  int depth = 0;
  int32_t actionLine = 0;
  int32_t lastLine = 1;
  int32_t lastPos = 0;
  size_t furthest = 0;
  bool failed = false;
  std::string message;
  std::string refusal;
  int32_t refusalPos = 0;

 public:
  // The byte offset of the token the error was found at.
  int32_t messagePos = 0;

 private:
  Token eof{Tok::Eof, 0, 1, {}};

  // --- tokens -----------------------------------------------------------------------------

  const Token& next() {
    if (failed) return eof;
    const Token& token = index < tokens.size() ? tokens[index] : tokens.back();
    if (index < tokens.size()) ++index;
    // Errors carry the line of the furthest token read so far, look-ahead included.
    if (index > furthest) {
      furthest = index;
      lastLine = token.line;
      lastPos = token.pos;
    }
    return token;
  }
  void backup() {
    if (index > 0) --index;
  }
  const Token& peek() {
    const Token& token = next();
    if (!failed) backup();
    return token;
  }
  const Token& nextNonSpace() {
    for (;;) {
      const Token& token = next();
      if (token.type != Tok::Space) return token;
    }
  }
  const Token& peekNonSpace() {
    const Token& token = nextNonSpace();
    if (!failed) backup();
    return token;
  }

  // --- errors -----------------------------------------------------------------------------

  void errorf(const std::string& text) {
    if (failed) return;
    failed = true;
    messagePos = lastPos;
    message = "template: " + std::string(kTemplateName) + ":" + std::to_string(lastLine) + ": " + text;
  }

  // A constant that the language has and we do not (floating-point and complex numbers): the
  // template is refused, but only once it has parsed, so that a real syntax error anywhere in it
  // is the one reported.
  void refuse(const std::string& text) {
    if (refusal.empty()) {
      refusalPos = lastPos;
      refusal = "template: " + std::string(kTemplateName) + ":" + std::to_string(lastLine) + ": " + text;
    }
  }

  void unexpected(const Token& token, std::string_view context) {
    if (token.type == Tok::Error) {
      std::string extra;
      if (actionLine != 0 && actionLine != token.line) {
        extra = " in action started at " + std::string(kTemplateName) + ":" + std::to_string(actionLine);
        // "unclosed action started at", not "unclosed action in action started at".
        if (lexError.ends_with(" action")) extra.erase(0, std::string_view(" in action").size());
      }
      errorf(lexError + extra);
      return;
    }
    errorf("unexpected " + describeToken(token, lexError) + " in " + std::string(context));
  }

  const Token& expect(Tok type, std::string_view context) {
    const Token& token = nextNonSpace();
    if (token.type != type) unexpected(token, context);
    return token;
  }

  bool enter() {
    if (++depth > kMaxNesting) {
      errorf("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
      return false;
    }
    return true;
  }

  // --- nodes ------------------------------------------------------------------------------

  int32_t newNode(NodeType type, int32_t pos, std::string_view src = {}) {
    Node& node = tree.nodes.emplace_back();
    node.type = type;
    node.pos = pos;
    node.src = src;
    return static_cast<int32_t>(tree.nodes.size() - 1);
  }
  Node& at(int32_t n) { return tree.nodes[static_cast<size_t>(n)]; }

  int32_t addString(std::string value) {
    tree.strings.push_back(std::move(value));
    return static_cast<int32_t>(tree.strings.size() - 1);
  }

  void append(int32_t parent, int32_t child) {
    Node& p = at(parent);
    if (p.first < 0) {
      p.first = child;
    } else {
      at(p.last).next = child;
    }
    // `p` may not be used after at() calls that could grow the vector; none happen here.
    at(parent).last = child;
    at(parent).count++;
  }

  void appendDecl(int32_t pipe, int32_t variable) {
    if (at(pipe).a < 0) {
      at(pipe).a = variable;
    } else {
      at(at(pipe).b).next = variable;
    }
    at(pipe).b = variable;
    at(pipe).declCount++;
  }

  bool isEmptyTree(int32_t n) {
    const Node& node = at(n);
    switch (node.type) {
      case NodeType::List:
        for (int32_t child = node.first; child >= 0; child = at(child).next) {
          if (!isEmptyTree(child)) return false;
        }
        return true;
      case NodeType::Text:
        return std::all_of(node.src.begin(), node.src.end(), [](char c) {
          return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        });
      default:
        return false;
    }
  }

  void addTemplate(const std::string& name, int32_t root) {
    for (auto& [existingName, existingRoot] : tree.templates) {
      if (existingName != name) continue;
      if (isEmptyTree(existingRoot)) {
        existingRoot = root;
      } else if (!isEmptyTree(root)) {
        errorf("template: multiple definition of template " + quote(name));
      }
      return;
    }
    tree.templates.emplace_back(name, root);
  }

  // --- grammar ----------------------------------------------------------------------------

  void parseDefinition() {
    constexpr std::string_view context = "define clause";
    const Token& nameToken = nextNonSpace();
    if (nameToken.type != Tok::String && nameToken.type != Tok::RawString) return unexpected(nameToken, context);
    std::string name;
    if (!unquote(nameToken.val, name)) return errorf("invalid syntax");
    expect(Tok::RightDelim, context);
    if (failed) return;
    auto [list, end] = isolatedItemList();
    if (failed) return;
    if (at(end).type != NodeType::End)
      return errorf("unexpected " + nodeString(tree, end) + " in " + std::string(context));
    addTemplate(name, list);
  }

  // The body of a define or block: a template of its own, which sees only its own variables.
  std::pair<int32_t, int32_t> isolatedItemList() {
    std::vector<std::string_view> savedVars = std::move(vars);
    int savedRangeDepth = rangeDepth;
    int32_t savedActionLine = actionLine;  // nor is it inside the action that opened it
    vars.assign(1, "$");
    rangeDepth = 0;
    actionLine = 0;
    auto result = itemList();
    vars = std::move(savedVars);
    rangeDepth = savedRangeDepth;
    actionLine = savedActionLine;
    return result;
  }

  std::pair<int32_t, int32_t> itemList() {
    int32_t list = newNode(NodeType::List, peekNonSpace().pos);
    while (!failed && peekNonSpace().type != Tok::Eof) {
      int32_t n = textOrAction();
      if (failed) return {list, -1};
      NodeType type = at(n).type;
      if (type == NodeType::End || type == NodeType::Else) return {list, n};
      append(list, n);
    }
    errorf("unexpected EOF");
    return {list, -1};
  }

  int32_t textOrAction() {
    const Token& token = nextNonSpace();
    switch (token.type) {
      case Tok::Text:
        return newNode(NodeType::Text, token.pos, token.val);
      case Tok::LeftDelim: {
        actionLine = token.line;
        int32_t n = action();
        actionLine = 0;
        return n;
      }
      default:
        unexpected(token, "input");
        return -1;
    }
  }

  int32_t action() {
    const Token& token = nextNonSpace();
    switch (token.type) {
      case Tok::Block:
        return blockControl();
      case Tok::Break:
      case Tok::Continue:
        return loopControl(token);
      case Tok::Else:
        return elseControl();
      case Tok::End:
        return endControl();
      case Tok::If:
        return control(NodeType::If, "if");
      case Tok::Range:
        return control(NodeType::Range, "range");
      case Tok::Template:
        return templateControl();
      case Tok::With:
        return control(NodeType::With, "with");
      default:
        break;
    }
    backup();
    int32_t pos = peek().pos;
    int32_t pipe = pipeline("command", Tok::RightDelim);
    int32_t n = newNode(NodeType::Action, pos);
    at(n).a = pipe;
    return n;
  }

  int32_t loopControl(const Token& keywordToken) {
    bool isBreak = keywordToken.type == Tok::Break;
    int32_t pos = keywordToken.pos;
    const Token& token = nextNonSpace();
    if (token.type != Tok::RightDelim) unexpected(token, isBreak ? "{{break}}" : "{{continue}}");
    if (rangeDepth == 0) errorf(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
    return newNode(isBreak ? NodeType::Break : NodeType::Continue, pos);
  }

  int32_t endControl() {
    int32_t pos = expect(Tok::RightDelim, "end").pos;
    return newNode(NodeType::End, pos);
  }

  int32_t elseControl() {
    const Token& peeked = peekNonSpace();
    // "{{else if ...}}" and "{{else with ...}}" leave the keyword for the enclosing control.
    if (peeked.type == Tok::If || peeked.type == Tok::With) return newNode(NodeType::Else, peeked.pos);
    int32_t pos = expect(Tok::RightDelim, "else").pos;
    return newNode(NodeType::Else, pos);
  }

  int32_t control(NodeType type, std::string_view context) {
    int32_t n = newNode(type, 0);
    if (!enter()) return n;
    size_t varsMark = vars.size();
    int32_t pipe = pipeline(context, Tok::RightDelim);
    at(n).pos = failed ? 0 : at(pipe).pos;
    at(n).a = pipe;
    if (type == NodeType::Range) ++rangeDepth;
    auto [list, end] = itemList();
    if (type == NodeType::Range) --rangeDepth;
    at(n).b = list;
    if (!failed && at(end).type == NodeType::Else) {
      // "{{if a}}x{{else if b}}y{{end}}" is "{{if a}}x{{else}}{{if b}}y{{end}}{{end}}"; the inner
      // control consumes the one {{end}}.
      if (type == NodeType::If && peek().type == Tok::If) {
        next();
        int32_t elseList = newNode(NodeType::List, at(end).pos);
        int32_t inner = control(NodeType::If, "if");
        append(elseList, inner);
        at(n).c = elseList;
      } else if (type == NodeType::With && peek().type == Tok::With) {
        next();
        int32_t elseList = newNode(NodeType::List, at(end).pos);
        int32_t inner = control(NodeType::With, "with");
        append(elseList, inner);
        at(n).c = elseList;
      } else {
        auto [elseList, elseEnd] = itemList();
        if (!failed && at(elseEnd).type != NodeType::End) errorf("expected end; found " + nodeString(tree, elseEnd));
        at(n).c = elseList;
      }
    }
    vars.resize(varsMark);
    --depth;
    return n;
  }

  bool parseTemplateName(const Token& token, std::string_view context, std::string& name) {
    if (token.type != Tok::String && token.type != Tok::RawString) {
      unexpected(token, context);
      return false;
    }
    if (!unquote(token.val, name)) {
      errorf("invalid syntax");
      return false;
    }
    return true;
  }

  int32_t templateControl() {
    constexpr std::string_view context = "template clause";
    const Token& token = nextNonSpace();
    int32_t pos = token.pos;
    std::string name;
    if (!parseTemplateName(token, context, name)) return newNode(NodeType::Template, pos);
    int32_t pipe = -1;
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      pipe = pipeline(context, Tok::RightDelim);
    }
    int32_t n = newNode(NodeType::Template, pos);
    at(n).strIndex = addString(std::move(name));
    at(n).a = pipe;
    return n;
  }

  int32_t blockControl() {
    constexpr std::string_view context = "block clause";
    const Token& token = nextNonSpace();
    int32_t pos = token.pos;
    std::string name;
    if (!parseTemplateName(token, context, name)) return newNode(NodeType::Template, pos);
    int32_t pipe = pipeline(context, Tok::RightDelim);
    if (failed || !enter()) return newNode(NodeType::Template, pos);
    int32_t headerLine = lastLine;
    auto [list, end] = isolatedItemList();
    --depth;
    if (failed) return newNode(NodeType::Template, pos);
    if (at(end).type != NodeType::End) {
      // The body is parsed as a template of its own; this error is the enclosing one's, which
      // last read the block's header.
      lastLine = headerLine;
      errorf("unexpected " + nodeString(tree, end) + " in " + std::string(context));
    }
    addTemplate(name, list);
    int32_t n = newNode(NodeType::Template, pos);
    at(n).strIndex = addString(std::move(name));
    at(n).a = pipe;
    return n;
  }

  int32_t pipeline(std::string_view context, Tok end) {
    int32_t pipe = newNode(NodeType::Pipe, peekNonSpace().pos);
    // Declarations: "$x :=", "$x =", and for range "$i, $e :=".
    for (bool more = true; more && !failed;) {
      more = false;
      const Token& v = peekNonSpace();
      if (v.type != Tok::Variable) break;
      size_t variableIndex = index;
      next();
      Tok afterVariable = peek().type;
      const Token& following = peekNonSpace();
      if (following.type == Tok::Assign || following.type == Tok::Declare) {
        at(pipe).flag = following.type == Tok::Assign;
        nextNonSpace();
        appendDecl(pipe, newNode(NodeType::Variable, v.pos, v.val));
        vars.push_back(v.val);
      } else if (following.type == Tok::Char && following.val == ",") {
        nextNonSpace();
        appendDecl(pipe, newNode(NodeType::Variable, v.pos, v.val));
        vars.push_back(v.val);
        if (context == "range" && at(pipe).declCount < 2) {
          Tok t = peekNonSpace().type;
          if (t == Tok::Variable || t == Tok::RightDelim || t == Tok::RightParen) {
            more = true;
            continue;
          }
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + std::string(context));
      } else {
        (void)afterVariable;  // "$x foo" or "$x}}": the variable is an operand
        index = variableIndex;
      }
    }
    for (;;) {
      const Token& token = nextNonSpace();
      if (failed) return pipe;
      if (token.type == end) {
        checkPipeline(pipe, context);
        return pipe;
      }
      switch (token.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Complex:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen: {
          backup();
          int32_t cmd = command();
          if (failed) return pipe;
          append(pipe, cmd);
          break;
        }
        default:
          unexpected(token, context);
          return pipe;
      }
    }
  }

  void checkPipeline(int32_t pipe, std::string_view context) {
    if (at(pipe).count == 0) return errorf("missing value for " + std::string(context));
    int stage = 1;
    for (int32_t cmd = at(pipe).first; cmd >= 0; cmd = at(cmd).next, ++stage) {
      if (stage == 1) continue;
      switch (at(at(cmd).first).type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          return errorf("non executable command in pipeline stage " + std::to_string(stage));
        default:
          break;
      }
    }
  }

  int32_t command() {
    int32_t cmd = newNode(NodeType::Command, peekNonSpace().pos);
    for (;;) {
      peekNonSpace();
      int32_t op = operand();
      if (failed) return cmd;
      if (op >= 0) append(cmd, op);
      const Token& token = next();
      if (token.type == Tok::Space) continue;
      if (token.type == Tok::RightDelim || token.type == Tok::RightParen) {
        backup();
      } else if (token.type != Tok::Pipe) {
        unexpected(token, "operand");
        return cmd;
      }
      break;
    }
    if (at(cmd).count == 0) errorf("empty command");
    return cmd;
  }

  int32_t operand() {
    int32_t node = term();
    if (node < 0 || failed) return node;
    if (peek().type != Tok::Field) return node;
    // The longer field, variable or chain takes the position of its first added field.
    int32_t fieldsPos = peek().pos;
    const char* fieldsBegin = peek().val.data();
    const char* fieldsEnd = fieldsBegin;
    while (!failed && peek().type == Tok::Field) {
      const Token& field = next();
      fieldsEnd = field.val.data() + field.val.size();
    }
    std::string_view fields(fieldsBegin, static_cast<size_t>(fieldsEnd - fieldsBegin));
    switch (at(node).type) {
      case NodeType::Field:
      case NodeType::Variable: {
        // The fields follow the operand directly in the source, so one view covers both.
        const char* begin = at(node).src.data();
        at(node).src = std::string_view(begin, static_cast<size_t>(fieldsEnd - begin));
        at(node).pos = fieldsPos;
        return node;
      }
      case NodeType::Bool:
      case NodeType::String:
      case NodeType::Number:
      case NodeType::Nil:
      case NodeType::Dot:
        errorf("unexpected . after term " + quote(nodeString(tree, node)));
        return node;
      default: {
        int32_t chain = newNode(NodeType::Chain, fieldsPos, fields);
        at(chain).a = node;
        return chain;
      }
    }
  }

  int32_t term() {
    const Token& token = nextNonSpace();
    switch (token.type) {
      case Tok::Identifier: {
        int builtin = builtinIndex(token.val);
        if (builtin < 0) {
          errorf("function " + quote(token.val) + " not defined");
          return -1;
        }
        int32_t n = newNode(NodeType::Identifier, token.pos, token.val);
        at(n).i = builtin;
        return n;
      }
      case Tok::Dot:
        return newNode(NodeType::Dot, token.pos, token.val);
      case Tok::Nil:
        return newNode(NodeType::Nil, token.pos, token.val);
      case Tok::Variable:
        return useVar(token);
      case Tok::Field:
        return newNode(NodeType::Field, token.pos, token.val);
      case Tok::Bool: {
        int32_t n = newNode(NodeType::Bool, token.pos, token.val);
        at(n).flag = token.val == "true";
        return n;
      }
      case Tok::CharConstant:
      case Tok::Complex:
      case Tok::Number:
        return newNumber(token);
      case Tok::LeftParen: {
        if (!enter()) return -1;
        int32_t pipe = pipeline("parenthesized pipeline", Tok::RightParen);
        --depth;
        return pipe;
      }
      case Tok::String:
      case Tok::RawString: {
        int32_t n = newNode(NodeType::String, token.pos, token.val);
        std::string value;
        if (!unquote(token.val, value)) {
          errorf("invalid syntax");
          return -1;
        }
        at(n).strIndex = addString(std::move(value));
        return n;
      }
      default:
        backup();
        return -1;
    }
  }

  int32_t useVar(const Token& token) {
    std::string_view name = token.val;
    if (std::find(vars.begin(), vars.end(), name) == vars.end()) {
      errorf("undefined variable " + quote(name));
      return -1;
    }
    return newNode(NodeType::Variable, token.pos, token.val);
  }

  int32_t newNumber(const Token& token) {
    std::string_view text = token.val;
    int32_t n = newNode(NodeType::Number, token.pos, text);
    if (token.type == Tok::Complex) {
      std::string scanError = complexScanError(text);
      if (!scanError.empty()) {
        errorf(scanError);
        return -1;
      }
      refuse("complex constants are not supported: " + quote(text));
      return n;
    }
    if (token.type == Tok::CharConstant) {
      std::string_view body = text.substr(1);
      char32_t value;
      bool multibyte;
      if (!unquoteChar(body, '\'', value, multibyte)) {
        errorf("invalid syntax");
        return -1;
      }
      if (body != "'") {
        errorf("malformed character constant: " + std::string(text));
        return -1;
      }
      at(n).i = static_cast<int64_t>(value);
      at(n).u = value;
      at(n).flag = at(n).flag2 = true;
      return n;
    }
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? text.substr(1) : text;
    uint64_t magnitude = 0;
    ParseStatus status = parseUnsigned(digits, magnitude);
    if (status == ParseStatus::Ok) {
      bool signedText = text[0] == '-' || text[0] == '+';
      if (!signedText) {
        at(n).flag2 = true;
        at(n).u = magnitude;
      }
      if (negative) {
        if (magnitude <= (uint64_t{1} << 63)) {
          at(n).flag = true;
          at(n).i = static_cast<int64_t>(~magnitude + 1);
        }
        if (magnitude == 0) {
          at(n).flag2 = true;
          at(n).u = 0;
        }
      } else if (magnitude <= static_cast<uint64_t>(INT64_MAX)) {
        at(n).flag = true;
        at(n).i = static_cast<int64_t>(magnitude);
      }
      if (at(n).flag || at(n).flag2) return n;
      status = ParseStatus::Range;
    }
    // The language reads what is neither int nor uint as an imaginary or a floating-point
    // number; the message tells which of those it would have been.
    if (text.back() == 'i' && isFloatLiteral(text.substr(0, text.size() - 1))) {
      refuse("complex constants are not supported: " + quote(text));
      return n;
    }
    if (isFloatLiteral(text)) {
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        errorf("integer overflow: " + quote(text));
        return -1;
      }
      refuse("floating-point constants are not supported: " + quote(text));
      return n;
    } else {
      errorf("illegal number syntax: " + quote(text));
    }
    return -1;
  }
};

void appendNodeString(const Tree& tree, int32_t index, std::string& out);

void appendPipeString(const Tree& tree, const Node& pipe, std::string& out) {
  if (pipe.declCount > 0) {
    for (int32_t v = pipe.a; v >= 0; v = tree.nodes[static_cast<size_t>(v)].next) {
      if (v != pipe.a) out += ", ";
      out += tree.nodes[static_cast<size_t>(v)].src;
    }
    out += pipe.flag ? " = " : " := ";
  }
  for (int32_t cmd = pipe.first; cmd >= 0; cmd = tree.nodes[static_cast<size_t>(cmd)].next) {
    if (cmd != pipe.first) out += " | ";
    appendNodeString(tree, cmd, out);
  }
}

void appendBranch(const Tree& tree, const Node& node, std::string_view keyword, std::string& out) {
  out += "{{";
  out += keyword;
  out += ' ';
  appendNodeString(tree, node.a, out);
  out += "}}";
  appendNodeString(tree, node.b, out);
  if (node.c >= 0) {
    out += "{{else}}";
    appendNodeString(tree, node.c, out);
  }
  out += "{{end}}";
}

void appendNodeString(const Tree& tree, int32_t index, std::string& out) {
  if (index < 0 || static_cast<size_t>(index) >= tree.nodes.size()) return;
  const Node& node = tree.nodes[static_cast<size_t>(index)];
  switch (node.type) {
    case NodeType::List:
      for (int32_t child = node.first; child >= 0; child = tree.nodes[static_cast<size_t>(child)].next) {
        appendNodeString(tree, child, out);
      }
      return;
    case NodeType::Action:
      out += "{{";
      appendNodeString(tree, node.a, out);
      out += "}}";
      return;
    case NodeType::Pipe:
      return appendPipeString(tree, node, out);
    case NodeType::Command:
      for (int32_t arg = node.first; arg >= 0; arg = tree.nodes[static_cast<size_t>(arg)].next) {
        if (arg != node.first) out += ' ';
        if (tree.nodes[static_cast<size_t>(arg)].type == NodeType::Pipe) {
          out += '(';
          appendNodeString(tree, arg, out);
          out += ')';
        } else {
          appendNodeString(tree, arg, out);
        }
      }
      return;
    case NodeType::Chain:
      if (tree.nodes[static_cast<size_t>(node.a)].type == NodeType::Pipe) {
        out += '(';
        appendNodeString(tree, node.a, out);
        out += ')';
      } else {
        appendNodeString(tree, node.a, out);
      }
      out += node.src;
      return;
    case NodeType::Text:
    case NodeType::Field:
    case NodeType::Variable:
    case NodeType::Identifier:
    case NodeType::Dot:
    case NodeType::Nil:
    case NodeType::Bool:
    case NodeType::Number:
    case NodeType::String:
      out += node.src;
      return;
    case NodeType::If:
      return appendBranch(tree, node, "if", out);
    case NodeType::Range:
      return appendBranch(tree, node, "range", out);
    case NodeType::With:
      return appendBranch(tree, node, "with", out);
    case NodeType::Template:
      out += "{{template ";
      out += quote(tree.str(node));
      if (node.a >= 0) {
        out += ' ';
        appendNodeString(tree, node.a, out);
      }
      out += "}}";
      return;
    case NodeType::Break:
      out += "{{break}}";
      return;
    case NodeType::Continue:
      out += "{{continue}}";
      return;
    case NodeType::End:
      out += "{{end}}";
      return;
    case NodeType::Else:
      out += "{{else}}";
      return;
  }
}

}  // namespace

bool parse(std::string_view text, Tree& tree, std::vector<Token>& tokens, std::string& error) {
  return Parser(text, tree, tokens).run(error);
}

bool parse(std::string_view text, Tree& tree, std::vector<Token>& tokens, std::string& error, int32_t& errorOffset) {
  Parser parser(text, tree, tokens);
  const bool parsed = parser.run(error);
  if (!parsed) errorOffset = parser.messagePos;
  return parsed;
}

std::string nodeString(const Tree& tree, int32_t index) {
  std::string out;
  appendNodeString(tree, index, out);
  return out;
}

}  // namespace ovantra::tmpl::detail
