#include "tmpl/lexer.hpp"

#include "base/utf8.hpp"
#include "tmpl/format.hpp"
#include "tmpl/unicode.hpp"

namespace ovantra::tmpl::detail {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr char32_t kEof = 0xFFFFFFFF;

bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool isAlphaNumeric(char32_t r) { return r == '_' || isLetterOrDigit(r); }

// "{{- " trims the white space before the action; "- " must be followed by a space character
// so that "{{-3}}" stays the number -3.
bool hasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && isSpace(static_cast<unsigned char>(s[1]));
}
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

size_t rightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.size() - n;
}
size_t leftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

Tok keyword(std::string_view word) {
  if (word == ".") return Tok::Dot;
  if (word == "block") return Tok::Block;
  if (word == "break") return Tok::Break;
  if (word == "continue") return Tok::Continue;
  if (word == "define") return Tok::Define;
  if (word == "else") return Tok::Else;
  if (word == "end") return Tok::End;
  if (word == "if") return Tok::If;
  if (word == "range") return Tok::Range;
  if (word == "nil") return Tok::Nil;
  if (word == "template") return Tok::Template;
  if (word == "with") return Tok::With;
  return Tok::Error;  // not a keyword
}

class Lexer {
 public:
  Lexer(std::string_view text, std::vector<Token>& out, std::string& lexError)
      : input(text), tokens(out), error(lexError) {}

  void run() {
    tokens.clear();
    error.clear();
    while (!done) {
      if (insideAction) {
        lexInsideAction();
      } else {
        lexText();
      }
    }
  }

 private:
  std::string_view input;
  size_t pos = 0;
  size_t start = 0;
  int parenDepth = 0;
  bool insideAction = false;
  bool done = false;
  std::vector<Token>& tokens;
  std::string& error;
  size_t linesCountedTo = 0;
  int32_t lineAtCounted = 1;

  int32_t lineAt(size_t offset) {
    if (offset < linesCountedTo) {
      linesCountedTo = 0;
      lineAtCounted = 1;
    }
    for (; linesCountedTo < offset; ++linesCountedTo) {
      if (input[linesCountedTo] == '\n') ++lineAtCounted;
    }
    return lineAtCounted;
  }

  char32_t next() {
    if (pos >= input.size()) {
      lastWidth = 0;
      return kEof;
    }
    utf8::Decoded d = utf8::decodeRune(input.substr(pos));
    lastWidth = static_cast<size_t>(d.width);
    pos += lastWidth;
    return d.rune;
  }
  size_t lastWidth = 0;
  void backup() { pos -= lastWidth; }
  char32_t peek() {
    size_t saved = lastWidth;
    char32_t r = next();
    backup();
    lastWidth = saved;
    return r;
  }
  bool accept(std::string_view valid) {
    if (pos < input.size() && valid.find(input[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (pos < input.size() && valid.find(input[pos]) != std::string_view::npos) ++pos;
  }

  void emit(Tok type) {
    tokens.push_back(Token{type, static_cast<int32_t>(start), lineAt(start), input.substr(start, pos - start)});
    start = pos;
  }
  void ignore() { start = pos; }
  void fail(std::string message) {
    error = std::move(message);
    tokens.push_back(Token{Tok::Error, static_cast<int32_t>(start), lineAt(start), {}});
    done = true;
  }

  std::pair<bool, bool> atRightDelim() const {
    std::string_view rest = input.substr(pos);
    if (hasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }

  bool atTerminator() {
    char32_t r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEof:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return input.substr(pos).starts_with(kRightDelim);
    }
  }

  void lexText() {
    size_t x = input.find(kLeftDelim, pos);
    if (x == std::string_view::npos) {
      pos = input.size();
      if (pos > start) emit(Tok::Text);
      emit(Tok::Eof);
      done = true;
      return;
    }
    if (x > pos) {
      pos = x;
      size_t trimLength = 0;
      if (hasLeftTrimMarker(input.substr(x + kLeftDelim.size()))) {
        trimLength = rightTrimLength(input.substr(start, pos - start));
      }
      pos -= trimLength;
      if (pos > start) emit(Tok::Text);
      pos += trimLength;
      ignore();
    }
    pos = x;
    lexLeftDelim();
  }

  void lexLeftDelim() {
    pos += kLeftDelim.size();
    bool trimSpace = hasLeftTrimMarker(input.substr(pos));
    size_t afterMarker = trimSpace ? 2 : 0;
    if (input.substr(pos + afterMarker).starts_with(kLeftComment)) {
      pos += afterMarker;
      ignore();
      lexComment();
      return;
    }
    emit(Tok::LeftDelim);
    insideAction = true;
    pos += afterMarker;
    ignore();
    parenDepth = 0;
  }

  void lexComment() {
    pos += kLeftComment.size();
    size_t x = input.find(kRightComment, pos);
    if (x == std::string_view::npos) return fail("unclosed comment");
    pos = x + kRightComment.size();
    auto [delim, trimSpace] = atRightDelim();
    if (!delim) return fail("comment ends before closing delimiter");
    if (trimSpace) pos += 2;
    pos += kRightDelim.size();
    if (trimSpace) pos += leftTrimLength(input.substr(pos));
    ignore();
  }

  void lexRightDelim(bool trimSpace) {
    if (trimSpace) {
      pos += 2;
      ignore();
    }
    pos += kRightDelim.size();
    emit(Tok::RightDelim);
    if (trimSpace) {
      pos += leftTrimLength(input.substr(pos));
      ignore();
    }
    insideAction = false;
  }

  void lexInsideAction() {
    auto [delim, trimSpace] = atRightDelim();
    if (delim) {
      if (parenDepth == 0) return lexRightDelim(trimSpace);
      return fail("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEof) return fail("unclosed action");
    if (isSpace(r)) {
      backup();  // the space may belong to " -}}"
      return lexSpace();
    }
    switch (r) {
      case '=':
        return emit(Tok::Assign);
      case ':':
        if (next() != '=') return fail("expected :=");
        return emit(Tok::Declare);
      case '|':
        return emit(Tok::Pipe);
      case '"':
        return lexQuote();
      case '`':
        return lexRawQuote();
      case '$':
        return lexFieldOrVariable(Tok::Variable);
      case '\'':
        return lexChar();
      case '(':
        ++parenDepth;
        return emit(Tok::LeftParen);
      case ')':
        // The parser meets the stray parenthesis first and names it in its own error.
        emit(Tok::RightParen);
        if (--parenDepth < 0) return fail("unexpected right paren U+0029 ')'");
        return;
      default:
        break;
    }
    if (r == '.') {
      // ".field", or "." followed by a digit which starts a number.
      if (pos < input.size() && (input[pos] < '0' || input[pos] > '9')) return lexFieldOrVariable(Tok::Field);
      backup();
      return lexNumber();
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return lexNumber();
    }
    if (isAlphaNumeric(r)) {
      backup();
      return lexIdentifier();
    }
    if (r < 0x80 && isPrint(r)) return emit(Tok::Char);
    fail("unrecognized character in action: " + formatRuneVerbose(r));
  }

  void lexSpace() {
    size_t spaces = 0;
    while (pos < input.size() && isSpace(static_cast<unsigned char>(input[pos]))) {
      ++pos;
      ++spaces;
    }
    // A trim-marked closing delimiter is " -}}": leave its space to the delimiter.
    std::string_view fromLastSpace = input.substr(pos - 1);
    if (hasRightTrimMarker(fromLastSpace) && fromLastSpace.substr(2).starts_with(kRightDelim)) {
      --pos;
      if (spaces == 1) return;  // the only space is part of the marker
    }
    emit(Tok::Space);
  }

  void lexIdentifier() {
    for (;;) {
      char32_t r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = input.substr(start, pos - start);
      if (!atTerminator()) return fail("bad character " + formatRuneVerbose(peek()));
      Tok key = keyword(word);
      if (key != Tok::Error) return emit(key);
      if (word == "true" || word == "false") return emit(Tok::Bool);
      return emit(Tok::Identifier);
    }
  }

  // Called with the '.' or '$' consumed.
  void lexFieldOrVariable(Tok type) {
    if (atTerminator()) return emit(type == Tok::Variable ? Tok::Variable : Tok::Dot);
    char32_t r;
    for (;;) {
      r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    if (!atTerminator()) return fail("bad character " + formatRuneVerbose(r));
    emit(type);
  }

  void lexQuote() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return fail("unterminated quoted string");
      if (r == '"') break;
    }
    emit(Tok::String);
  }

  void lexRawQuote() {
    size_t x = input.find('`', pos);
    if (x == std::string_view::npos) return fail("unterminated raw quoted string");
    pos = x + 1;
    emit(Tok::RawString);
  }

  void lexChar() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return fail("unterminated character constant");
      if (r == '\'') break;
    }
    emit(Tok::CharConstant);
  }

  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (isAlphaNumeric(peek())) {
      next();
      return false;
    }
    return true;
  }

  void lexNumber() {
    if (!scanNumber()) return fail("bad number syntax: " + quote(input.substr(start, pos - start)));
    if (pos < input.size() && (input[pos] == '+' || input[pos] == '-')) {
      // Complex: 1+2i, no spaces, must end in 'i'.
      if (!scanNumber() || input[pos - 1] != 'i') {
        return fail("bad number syntax: " + quote(input.substr(start, pos - start)));
      }
      return emit(Tok::Complex);
    }
    emit(Tok::Number);
  }
};

}  // namespace

void lex(std::string_view input, std::vector<Token>& tokens, std::string& error) { Lexer(input, tokens, error).run(); }

std::string describeToken(const Token& token, const std::string& lexError) {
  switch (token.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Error:
      return lexError;
    default:
      break;
  }
  if (token.type >= Tok::Dot) {
    std::string keywordText = "<";
    keywordText += token.val;
    keywordText += '>';
    return keywordText;
  }
  // Longer than ten bytes: the first ten runes, quoted, then "...".
  if (token.val.size() > 10) {
    std::string_view cut = token.val;
    size_t offset = 0;
    for (int i = 0; i < 10 && offset < cut.size(); ++i) {
      offset += static_cast<size_t>(utf8::decodeRune(cut.substr(offset)).width);
    }
    return quote(cut.substr(0, offset)) + "...";
  }
  return quote(token.val);
}

}  // namespace ovantra::tmpl::detail
