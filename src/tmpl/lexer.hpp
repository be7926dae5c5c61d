#pragma once
// Splits a template into tokens: text between actions, and the words of each "{{ ... }}".
// The whole input is lexed up front; lexing stops at the first error, which becomes the last
// token (type Error, message in LexResult::error), otherwise the last token is Eof.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovantra::tmpl::detail {

enum class Tok : uint8_t {
  Error,
  Eof,
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Identifier,
  Field,
  Variable,
  Bool,
  Number,
  Complex,
  CharConstant,
  String,
  RawString,
  Char,  // a printable ASCII character with no meaning of its own, such as ','
  Pipe,
  LeftParen,
  RightParen,
  Assign,
  Declare,
  // Keywords; everything from Dot on prints as <word> in messages.
  Dot,
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  Tok type;
  int32_t pos;   // byte offset in the template
  int32_t line;  // 1-based line of pos
  std::string_view val;
};

// Fills `tokens` (emptied first, its memory reused); a lexing error's text goes to `error`.
void lex(std::string_view input, std::vector<Token>& tokens, std::string& error);

// How a token reads in a parse error: EOF, <if>, "text", or a long text cut to ten runes.
std::string describeToken(const Token& token, const std::string& lexError);

}  // namespace ovantra::tmpl::detail
