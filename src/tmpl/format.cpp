#include "tmpl/format.hpp"

#include <cstdio>

#include "base/utf8.hpp"
#include "tmpl/unicode.hpp"

namespace ovantra::tmpl::detail {
namespace {

constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";
constexpr const char* kLowerHex = "0123456789abcdef";

// Numbers in a format beyond this are nonsense; they end the directive like a missing verb.
constexpr int kAbsurdNumber = 1000000;

void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly) {
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && isPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (isPrint(r)) {
    utf8::appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!utf8::validRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::decodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.width));
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;
  bool sharpV = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : buf(out) {}

  Flags f;

  void printArg(const Val& v, char32_t verb) {
    if (v.isNil()) {
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(v, verb);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(typeName(v));
      return;
    }
    switch (v.kind) {
      case Val::Kind::Bool:
        if (verb == 't' || verb == 'v') {
          pad(v.boolean ? "true" : "false");
        } else {
          badVerb(v, verb);
        }
        return;
      case Val::Kind::Int:
        return fmtIntegerVerb(v, static_cast<uint64_t>(v.i), true, verb);
      case Val::Kind::Uint:
        return fmtIntegerVerb(v, v.u, false, verb);
      case Val::Kind::String:
        return fmtString(v, verb);
      case Val::Kind::Map:
        // %w wraps errors, and only in Errorf; for the map it is a bad verb as a whole.
        if (verb == 'w') return badVerb(v, verb);
        return printMap(*v.map, verb);
      case Val::Kind::Nil:
        return;
    }
  }

 private:
  std::string& buf;

  void writePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }

  void pad(std::string_view s) {
    if (!f.widPresent || f.wid == 0) {
      buf.append(s);
      return;
    }
    int width = f.wid - static_cast<int>(utf8::runeCount(s));
    if (!f.minus) {
      writePadding(width);
      buf.append(s);
    } else {
      buf.append(s);
      writePadding(width);
    }
  }

  std::string_view truncate(std::string_view s) const {
    if (!f.precPresent) return s;
    int n = f.prec;
    size_t offset = 0;
    while (offset < s.size()) {
      if (--n < 0) return s.substr(0, offset);
      offset += static_cast<size_t>(utf8::decodeRune(s.substr(offset)).width);
    }
    return s;
  }

  void fmtS(std::string_view s) { pad(truncate(s)); }

  void badVerb(const Val& v, char32_t verb) {
    buf += "%!";
    utf8::appendRune(buf, verb);
    buf += '(';
    if (!v.isNil()) {
      buf += typeName(v);
      buf += '=';
      printArg(v, 'v');
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  void fmtString(const Val& v, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharpV) return fmtQ(v.s);
        return fmtS(v.s);
      case 's':
        return fmtS(v.s);
      case 'x':
        return fmtSx(v.s, kLowerDigits);
      case 'X':
        return fmtSx(v.s, kUpperDigits);
      case 'q':
        return fmtQ(v.s);
      default:
        return badVerb(v, verb);
    }
  }

  void fmtQ(std::string_view s) {
    s = truncate(s);
    if (f.sharp && canBackquote(s)) {
      std::string raw = "`";
      raw.append(s);
      raw += '`';
      return pad(raw);
    }
    pad(quote(s, f.plus));
  }

  void fmtSx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f.precPresent && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.widPresent) writePadding(f.wid);
      return;
    }
    if (f.widPresent && f.wid > width && !f.minus) writePadding(f.wid - width);
    if (f.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf += ' ';
        if (f.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf += digits[c >> 4];
      buf += digits[c & 0xF];
    }
    if (f.widPresent && f.wid > width && f.minus) writePadding(f.wid - width);
  }

  void fmtIntegerVerb(const Val& v, uint64_t u, bool isSigned, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharpV && !isSigned) {
          bool sharp = f.sharp;
          f.sharp = true;
          fmtInteger(u, 16, false, 'v', kLowerDigits);
          f.sharp = sharp;
          return;
        }
        return fmtInteger(u, 10, isSigned, verb, kLowerDigits);
      case 'd':
        return fmtInteger(u, 10, isSigned, verb, kLowerDigits);
      case 'b':
        return fmtInteger(u, 2, isSigned, verb, kLowerDigits);
      case 'o':
      case 'O':
        return fmtInteger(u, 8, isSigned, verb, kLowerDigits);
      case 'x':
        return fmtInteger(u, 16, isSigned, verb, kLowerDigits);
      case 'X':
        return fmtInteger(u, 16, isSigned, verb, kUpperDigits);
      case 'c':
        return fmtC(u);
      case 'q':
        return fmtQc(u);
      case 'U':
        return fmtUnicode(u);
      default:
        return badVerb(v, verb);
    }
  }

  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    if (negative) u = ~u + 1;
    // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero flag is ignored.
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      if (prec == 0 && u == 0) {
        bool oldZero = f.zero;
        f.zero = false;
        writePadding(f.wid);
        f.zero = oldZero;
        return;
      }
    } else if (f.zero && f.widPresent && !f.minus) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;
    }
    std::string reversed;
    auto b = static_cast<uint64_t>(base);
    do {
      reversed += digits[u % b];
      u /= b;
    } while (u != 0);
    while (static_cast<int>(reversed.size()) < prec) reversed += '0';
    if (f.sharp) {
      switch (base) {
        case 2:
          reversed += "b0";
          break;
        case 8:
          if (reversed.back() != '0') reversed += '0';
          break;
        case 16:
          reversed += digits[16];
          reversed += '0';
          break;
        default:
          break;
      }
    }
    if (verb == 'O') reversed += "o0";
    if (negative) {
      reversed += '-';
    } else if (f.plus) {
      reversed += '+';
    } else if (f.space) {
      reversed += ' ';
    }
    std::string text(reversed.rbegin(), reversed.rend());
    bool oldZero = f.zero;
    f.zero = false;
    pad(text);
    f.zero = oldZero;
  }

  static char32_t runeOf(uint64_t c) { return c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c); }

  void fmtC(uint64_t c) {
    std::string text;
    utf8::appendRune(text, runeOf(c));
    pad(text);
  }

  void fmtQc(uint64_t c) { pad(quoteRune(runeOf(c), f.plus)); }

  void fmtUnicode(uint64_t u) {
    int prec = 4;
    if (f.precPresent && f.prec > 4) prec = f.prec;
    std::string hex;
    uint64_t rest = u;
    do {
      hex.insert(hex.begin(), kUpperDigits[rest & 0xF]);
      rest >>= 4;
    } while (rest != 0);
    while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
    std::string text = "U+" + hex;
    if (f.sharp && u <= utf8::kMaxRune && isPrint(static_cast<char32_t>(u))) {
      text += " '";
      utf8::appendRune(text, static_cast<char32_t>(u));
      text += '\'';
    }
    bool oldZero = f.zero;
    f.zero = false;
    pad(text);
    f.zero = oldZero;
  }

  void printMap(const Variables& map, char32_t verb) {
    buf += f.sharpV ? "map[string]interface {}{" : "map[";
    bool first = true;
    for (const auto& [name, value] : map) {
      if (!first) buf += f.sharpV ? ", " : " ";
      first = false;
      printArg(Val::makeView(name), verb);
      buf += ':';
      printArg(Val::fromEntry(value), verb);
    }
    buf += f.sharpV ? '}' : ']';
  }
};

struct Number {
  int value = 0;
  bool present = false;
  size_t next = 0;
};

Number parseNumber(std::string_view s, size_t start, size_t end) {
  Number n{0, false, start};
  if (start >= end) return Number{0, false, end};
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    if (n.value > kAbsurdNumber) return Number{0, false, end};
    n.value = n.value * 10 + (s[n.next] - '0');
    n.present = true;
  }
  return n;
}

}  // namespace

const char* typeName(const Val& v) {
  switch (v.kind) {
    case Val::Kind::Nil:
      return "<nil>";
    case Val::Kind::Bool:
      return "bool";
    case Val::Kind::Int:
      return "int";
    case Val::Kind::Uint:
      return v.isByte ? "uint8" : "uint64";
    case Val::Kind::String:
      return "string";
    case Val::Kind::Map:
      return "map[string]interface {}";
  }
  return "<nil>";
}

bool isTrue(const Val& v) {
  switch (v.kind) {
    case Val::Kind::Nil:
      return false;
    case Val::Kind::Bool:
      return v.boolean;
    case Val::Kind::Int:
      return v.i != 0;
    case Val::Kind::Uint:
      return v.u != 0;
    case Val::Kind::String:
      return !v.s.empty();
    case Val::Kind::Map:
      return !v.map->empty();
  }
  return false;
}

std::string quote(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Decoded d = utf8::decodeRune(s);
    if (d.width == 1 && d.rune == utf8::kRuneError) {
      auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      appendEscapedRune(out, d.rune, '"', asciiOnly);
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  if (!utf8::validRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

std::string formatRuneVerbose(char32_t r) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(r));
  std::string out = hex;
  if (isPrint(r)) {
    out += " '";
    utf8::appendRune(out, r);
    out += '\'';
  }
  return out;
}

void appendValue(std::string& out, const Val& v) {
  switch (v.kind) {
    case Val::Kind::String:
      out += v.s;
      return;
    case Val::Kind::Uint:
      out += std::to_string(v.u);
      return;
    default:
      Printer(out).printArg(v, 'v');
  }
}

std::string sprint(std::span<const Val> args) {
  std::string out;
  Printer printer(out);
  bool prevString = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].kind == Val::Kind::String;
    if (i > 0 && !isString && !prevString) out += ' ';
    printer.printArg(args[i], 'v');
    prevString = isString;
  }
  return out;
}

std::string sprintln(std::span<const Val> args) {
  std::string out;
  Printer printer(out);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    printer.printArg(args[i], 'v');
  }
  out += '\n';
  return out;
}

bool sprintf(std::string& out, std::string_view format, std::span<const Val> args, std::string& error) {
  Printer p(out);
  const size_t end = format.size();
  const size_t numArgs = args.size();
  size_t argNum = 0;
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  auto tooWide = [&](int n) {
    if (n > kMaxFormatWidth || n < -kMaxFormatWidth) {
      error = "width or precision " + std::to_string(n) + " exceeds the limit of " + std::to_string(kMaxFormatWidth);
      return true;
    }
    return false;
  };

  // "[n]" picks the n-th operand (1-based) for what follows.
  auto argNumber = [&](size_t i) -> std::pair<size_t, bool> {
    if (i >= end || format[i] != '[') return {i, false};
    reordered = true;
    std::string_view rest = format.substr(i);
    if (rest.size() < 3) {
      goodArgNum = false;
      return {i + 1, false};
    }
    for (size_t close = 1; close < rest.size(); ++close) {
      if (rest[close] != ']') continue;
      Number n = parseNumber(rest, 1, close);
      if (!n.present || n.next != close) {
        goodArgNum = false;
        return {i + close + 1, false};
      }
      int index = n.value - 1;
      if (index >= 0 && static_cast<size_t>(index) < numArgs) {
        argNum = static_cast<size_t>(index);
        return {i + close + 1, true};
      }
      goodArgNum = false;
      return {i + close + 1, true};
    }
    goodArgNum = false;
    return {i + 1, false};
  };

  auto intFromArg = [&](int& num) -> bool {
    bool isInt = false;
    num = 0;
    if (argNum < numArgs) {
      const Val& a = args[argNum];
      if (a.kind == Val::Kind::Int && a.i >= INT32_MIN && a.i <= INT32_MAX) {
        num = static_cast<int>(a.i);
        isInt = true;
      } else if (a.kind == Val::Kind::Uint && a.u <= INT32_MAX) {
        num = static_cast<int>(a.u);
        isInt = true;
      }
      ++argNum;
      if (num > kAbsurdNumber || num < -kAbsurdNumber) {
        num = 0;
        isInt = false;
      }
    }
    return isInt;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'

    p.f = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        p.f.zero = !p.f.minus;
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        break;
      }
    }

    auto [afterArg, found] = argNumber(i);
    i = afterArg;
    afterIndex = found;

    if (i < end && format[i] == '*') {
      ++i;
      p.f.widPresent = intFromArg(p.f.wid);
      if (!p.f.widPresent) out += "%!(BADWIDTH)";
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      afterIndex = false;
    } else {
      Number n = parseNumber(format, i, end);
      p.f.wid = n.value;
      p.f.widPresent = n.present;
      i = n.next;
      if (afterIndex && p.f.widPresent) goodArgNum = false;
    }
    if (tooWide(p.f.wid)) return false;

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;
      auto [afterPrecArg, precFound] = argNumber(i);
      i = afterPrecArg;
      afterIndex = precFound;
      if (i < end && format[i] == '*') {
        ++i;
        p.f.precPresent = intFromArg(p.f.prec);
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.precPresent = false;
        }
        if (!p.f.precPresent) out += "%!(BADPREC)";
        afterIndex = false;
      } else {
        Number n = parseNumber(format, i, end);
        p.f.prec = n.value;
        p.f.precPresent = true;
        i = n.next;
      }
      if (tooWide(p.f.prec)) return false;
    }

    if (!afterIndex) {
      auto [afterVerbArg, verbFound] = argNumber(i);
      i = afterVerbArg;
      afterIndex = verbFound;
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }

    utf8::Decoded d = utf8::decodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += static_cast<size_t>(d.width);

    if (verb == '%') {
      out += '%';
    } else if (!goodArgNum) {
      out += "%!";
      utf8::appendRune(out, verb);
      out += "(BADINDEX)";
    } else if (argNum >= numArgs) {
      out += "%!";
      utf8::appendRune(out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        p.f.sharpV = p.f.sharp;
        p.f.sharp = false;
        p.f.plusV = p.f.plus;
        p.f.plus = false;
      }
      p.printArg(args[argNum], verb);
      ++argNum;
    }
  }

  if (!reordered && argNum < numArgs) {
    p.f = Flags{};
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < numArgs; ++k) {
      if (k > argNum) out += ", ";
      if (args[k].isNil()) {
        out += "<nil>";
      } else {
        out += typeName(args[k]);
        out += '=';
        p.printArg(args[k], 'v');
      }
    }
    out += ')';
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  constexpr const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::decodeRune(s.substr(i));
    if (isPrint(d.rune) || (d.rune == utf8::kRuneError && d.width == 1)) {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(d.rune));
      out += buffer;
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  constexpr const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace ovantra::tmpl::detail
