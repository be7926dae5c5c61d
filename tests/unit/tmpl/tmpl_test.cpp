#include "tmpl/tmpl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/unicode.hpp"

namespace ovantra::tmpl {
namespace {

using ::testing::HasSubstr;

// Keeps embedded NUL bytes that a plain literal-to-string conversion would cut off.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The data most cases run over: a gift message's variables.
Variables giftVars() {
  return {{"NickName", std::string("Alice")}, {"GiftName", std::string("Rose")}, {"N", uint64_t{3}}};
}

struct Case {
  std::string text;
  std::string want;  // the output, or for errors a part of the error text
  bool fails = false;
};

Case ok(std::string text, std::string want) { return Case{std::move(text), std::move(want), false}; }
Case fails(std::string text, std::string errorPart) { return Case{std::move(text), std::move(errorPart), true}; }

// Every case runs twice: parsed for the call, and parsed once into a Template that is then
// rendered twice, which must give the same output or the same error text each time.
void runTable(const std::vector<Case>& cases, const Variables& vars = giftVars()) {
  for (const Case& c : cases) {
    SCOPED_TRACE("template: " + c.text);
    Result<std::string> result = render(c.text, vars);
    if (c.fails) {
      ASSERT_FALSE(result.ok()) << "rendered: " << result.value();
      EXPECT_THAT(result.error().message, HasSubstr(c.want));
      EXPECT_THAT(result.error().message, HasSubstr("template: tmpl:"));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value(), c.want);
    }
    const Template parsed = Template::parse(c.text);
    EXPECT_EQ(parsed.text(), c.text);
    for (int round = 0; round < 2; ++round) {
      Result<std::string> again = parsed.render(vars);
      ASSERT_EQ(again.ok(), result.ok());
      if (again.ok()) {
        EXPECT_EQ(again.value(), result.value());
      } else {
        EXPECT_EQ(again.error().message, result.error().message);
      }
    }
  }
}

// The generated table against code points whose classes are known: the edges of ranges that the
// database lists as "<..., First>" / "<..., Last>" pairs, and each class that is neither.
TEST(RuneClasses, PrintableAndNameRunes) {
  struct Case {
    char32_t rune;
    bool print;
    bool letterOrDigit;
  };
  const Case table[] = {
      {U'a', true, true},          {U' ', true, false},         {0x7F, false, false},   // ASCII: delete is a control
      {0x00A0, false, false},      {0x3000, false, false},      // no-break and ideographic spaces (Zs)
      {0x00B2, true, false},       {0x0661, true, true},        // superscript two (No); Arabic-Indic one (Nd)
      {0x0301, true, false},       {0x00E9, true, true},        // a combining mark; é
      {0x0600, false, false},      {0x200B, false, false},      // format characters (Cf)
      {0x4E00, true, true},        {0x9FFF, true, true},        // a First/Last range, both ends
      {0x20000, true, true},       {0x2A6DF, true, true},       // CJK extension B, both ends
      {0x2A6E0, false, false},     // just past it: unassigned
      {0xAC00, true, true},        {0xD7A3, true, true},        // Hangul syllables
      {0xD800, false, false},      {0xE000, false, false},      // a surrogate; private use
      {0x1F600, true, false},      {0x10FFFF, false, false},    // an emoji (So); the last code point
      {0x110000, false, false},    // past the last
  };
  for (const Case& c : table) {
    EXPECT_EQ(detail::isPrint(c.rune), c.print) << std::hex << static_cast<unsigned>(c.rune);
    EXPECT_EQ(detail::isLetterOrDigit(c.rune), c.letterOrDigit) << std::hex << static_cast<unsigned>(c.rune);
  }
}

TEST(Render, TextFieldsAndTheMap) {
  runTable({
      ok("", ""),
      ok("plain text\nsecond line\n", "plain text\nsecond line\n"),
      ok("欢迎{{.NickName}}来到我的直播间", "欢迎Alice来到我的直播间"),
      ok("感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}", "感谢Alice 送的 3个 Rose"),
      ok("{{.Msg}}", "<no value>"),
      ok("{{.Missing.Deeper}}", "<no value>"),
      ok("{{.}}", "map[GiftName:Rose N:3 NickName:Alice]"),
      ok("{{$}}|{{$.NickName}}", "map[GiftName:Rose N:3 NickName:Alice]|Alice"),
      ok("<b class=\"x\">&amp; <!-- a & b < c --></b>{{.N}}", "<b class=\"x\">&amp; <!-- a & b < c --></b>3"),
      ok("}} {{.N}}}", "}} 3}"),
      ok("{{\"{{\"}}.N}}", "{{.N}}"),
      ok(bytes("a\xff\x00z{{.N}}"), bytes("a\xff\x00z3")),
  });
}

TEST(Render, InsertsValuesLiterally) {
  Variables vars = {{"Msg", std::string("{{.N}} <b>&</b> {{if}}")}, {"N", uint64_t{18446744073709551615ULL}}};
  runTable({ok("{{.Msg}}", "{{.N}} <b>&</b> {{if}}"), ok("{{.N}}", "18446744073709551615")}, vars);
}

TEST(Render, CommentsAndTrimMarkers) {
  runTable({
      ok("a{{/* a comment with & and < and {{.N}} */}}b", "ab"),
      ok("a {{- /* trimmed both ways */ -}} \n b", "ab"),
      ok("a {{/* kept spaces */}} b", "a  b"),
      ok("a  \n {{- .N -}} \t b", "a3b"),
      ok("a {{- .N}} b", "a3 b"),
      ok("a {{.N -}}\n\n b", "a 3b"),
      ok("{{-3}}", "-3"),
      ok("{{- 3}}", "3"),
      ok("x {{3 -}} y", "x 3y"),
  });
}

TEST(Render, Conditions) {
  Variables big = giftVars();
  big["N"] = uint64_t{10};
  const std::string sizeTemplate = "{{if ge .N 10}}big{{else}}small{{end}}";
  runTable({ok(sizeTemplate, "small")});
  runTable({ok(sizeTemplate, "big")}, big);
  runTable({
      ok("{{if .NickName}}yes{{end}}", "yes"),
      ok("{{if .Missing}}yes{{else}}no{{end}}", "no"),
      ok("{{if 0}}a{{else if eq .N 3}}three{{else}}other{{end}}", "three"),
      ok("{{if 0}}a{{else if 0}}b{{else if 0}}c{{else}}d{{end}}", "d"),
      ok("{{if \"\"}}a{{else}}empty text is false{{end}}", "empty text is false"),
      ok("{{if false}}a{{else}}b{{end}}", "b"),
      ok("{{with .NickName}}hi {{.}}{{end}}", "hi Alice"),
      ok("{{with .Missing}}x{{else}}none{{end}}", "none"),
      ok("{{with .Missing}}x{{else with .GiftName}}{{.}}{{end}}", "Rose"),
      ok("{{with $x := .N}}{{$x}}{{.}}{{end}}", "33"),
      fails("{{if .N}}x", "unexpected EOF"),
      fails("{{if .N}}x{{else}}y{{else}}z{{end}}", "expected end; found {{else}}"),
      fails("{{end}}", "template: tmpl:1: unexpected {{end}}"),
      fails("{{else}}", "unexpected {{else}}"),
      fails("{{if}}x{{end}}", "missing value for if"),
  });
}

TEST(Render, VariablesAndScopes) {
  runTable({
      ok("{{$x := .N}}{{$x}}", "3"),
      ok("{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"),
      ok("{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"),
      ok("{{with .N}}{{$.NickName}}{{.}}{{end}}", "Alice3"),
      ok("{{$n := .NickName}}{{$n | len}}", "5"),
      fails("{{if true}}{{$y := 5}}{{end}}{{$y}}", "undefined variable \"$y\""),
      fails("{{$x}}", "undefined variable \"$x\""),
      fails("{{$x, $y := 1}}", "too many declarations in command"),
  });
}

TEST(Render, PipelinesAndLiterals) {
  runTable({
      ok("{{.N | printf \"%05d\"}}", "00003"),
      ok("{{\"abc\" | len}}", "3"),
      ok("{{.NickName | printf \"%s-%s\" \"x\"}}", "x-Alice"),
      ok("{{printf \"%d\" (len .NickName)}}", "5"),
      fails("{{(print .NickName).Missing}}", "can't evaluate field Missing in type string"),
      ok("{{\"a\\tb\\u00e9\\x41\\101\\\"\"}}", "a\tb\u00e9AA\""),
      ok("{{`raw \\n {{.N}}`}}", "raw \\n {{.N}}"),
      ok("{{'a'}} {{'\\n'}} {{'好'}}", "97 10 22909"),
      ok("{{0x1F}} {{0X1f}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{0x_FF}}", "31 31 15 15 5 1000 255"),
      ok("{{+5}} {{-0}} {{-9223372036854775808}} {{9223372036854775807}}",
         "5 0 -9223372036854775808 9223372036854775807"),
      ok("{{true}} {{false}}", "true false"),
      ok("{{print nil}}", "<nil>"),
      fails("{{18446744073709551615}}", "18446744073709551615 overflows int"),
      fails("{{99999999999999999999}}", "integer overflow"),
      fails("{{1__0}}", "illegal number syntax"),
      fails("{{08}}", "integer overflow: \"08\""),  // not octal, but a decimal float would read it
      fails("{{1.5}}", "floating-point constants are not supported"),
      fails("{{3-}}", "bad number syntax"),
      fails("{{.N | 3}}", "non executable command in pipeline stage 2"),
      fails("{{\"\\q\"}}", "invalid syntax"),
      fails("{{'ab'}}", "malformed character constant"),
      fails("{{nil}}", "nil is not a command"),
      fails("{{3 4}}", "can't give argument to non-function 3"),
      fails("{{.NickName 1}}", "NickName is not a method but has arguments"),
      fails("{{.N.X}}", "can't evaluate field X in type interface {}"),
      fails("{{nil.X}}", "unexpected . after term \"nil\""),
  });
}

TEST(Render, Functions) {
  runTable({
      ok("{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" \"x\"}}|{{or 0 \"\"}}", "0|2|x|"),
      ok("{{or 0 \"\" \"x\"}}", "x"),
      ok("{{or 1 (index .N 1)}}{{and 0 (index .N 1)}}", "10"),  // the second operands never run
      ok("{{not .Missing}} {{not 1}} {{not \"\"}}", "true false true"),
      ok("{{len .NickName}} {{len .}} {{len \"好\"}}", "5 3 3"),
      ok("{{index . \"NickName\"}} {{index .NickName 0}} {{index . \"Nope\"}}", "Alice 65 <no value>"),
      ok("{{printf \"%T\" (index .NickName 0)}}", "uint8"),
      ok("{{slice .NickName 1 3}}|{{slice .NickName 2}}|{{slice .NickName}}", "li|ice|Alice"),
      ok("{{print 1 2 \"a\" 3 \"b\" \"c\" true}}", "1 2a3bctrue"),
      ok("{{println 1 \"a\"}}", "1 a\n"),
      ok("{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"),
      ok("{{html .Missing}}|{{.NickName | html}}|{{html 1 \"<\"}}", "&lt;no value&gt;|Alice|1&lt;"),
      ok("{{js \"<a>'\\\"=&\\\\\"}}", "\\u003Ca\\u003E\\'\\\"\\u003D\\u0026\\\\"),
      ok("{{js \"a\\nb\\u2028好\"}}", "a\\u000Ab\\u2028好"),
      ok("{{urlquery \"a b&c=d/é~_.-\"}}|{{urlquery 1 2}}", "a+b%26c%3Dd%2F%C3%A9~_.-|1+2"),
      fails("{{foo}}", "template: tmpl:1: function \"foo\" not defined"),
      fails("{{len .N}}", "error calling len: len of type uint64"),
      fails("{{index .N 1}}", "error calling index: can't index item of type uint64"),
      fails("{{index .NickName 9}}", "index out of range: 9"),
      fails("{{index . 1}}", "value has type int; should be string"),
      fails("{{slice .NickName 3 1}}", "invalid slice index: 3 > 1"),
      fails("{{not 1 2}}", "wrong number of args for not: want 1 got 2"),
      fails("{{and}}", "wrong number of args for and: want at least 1 got 0"),
      fails("{{printf 3}}", "wrong type for value; expected string; got int"),
      fails("{{print len}}", "wrong number of args for len"),
  });
}

TEST(Render, Comparisons) {
  runTable({
      ok("{{eq .N 1 2 3}} {{eq .N 1 2}} {{eq .NickName \"Bob\" \"Alice\"}}", "true false true"),
      ok("{{eq .N -1}} {{eq .N 3}} {{ne .N 3}} {{ne .N -3}}", "false true false true"),
      ok("{{lt -1 .N}} {{gt .N -5}} {{lt .N -5}} {{le .N -1}} {{ge .N -9223372036854775808}}",
         "true true false false true"),
      ok("{{lt .N 4}} {{le .N 3}} {{le .N 2}} {{gt .N 3}} {{ge .N 3}}", "true true false false true"),
      ok("{{lt \"a\" \"b\"}} {{gt \"b\" \"a\"}} {{eq true true}} {{lt 1 2}}", "true true true true"),
      ok("{{eq .Missing 1}} {{eq .Missing .Other}}", "false true"),
      fails("{{lt .NickName 3}}",
            "template: tmpl:1:2: executing \"tmpl\" at <lt .NickName 3>: error calling lt: incompatible types for "
            "comparison"),
      fails("{{eq .NickName 3}}", "error calling eq: incompatible types for comparison"),
      fails("{{lt true false}}", "error calling lt: invalid type for comparison"),
      fails("{{lt .Missing 1}}", "invalid type for comparison"),
      fails("{{eq 1}}", "missing argument for comparison"),
      fails("{{lt .N 1 2}}", "wrong number of args for lt: want 2 got 3"),
  });
}

TEST(Render, Printf) {
  runTable({
      ok("{{printf \"%v %s %d\" \"x\" \"y\" 3}}", "x y 3"),
      ok("{{printf \"%q|%+q|%#q\" \"hi\\n\" \"é\" \"ab\"}}", "\"hi\\n\"|\"\\u00e9\"|`ab`"),
      ok("{{printf \"%x %X %#x %x\" 255 255 255 -255}}", "ff FF 0xff -ff"),
      ok("{{printf \"%o %#o %O %b %#b\" 8 8 8 5 5}}", "10 010 0o10 101 0b101"),
      ok("{{printf \"%c%c %q %U %#U\" 65 22909 65 65 65}}", "A好 'A' U+0041 U+0041 'A'"),
      ok("{{printf \"%t %v %% %5t|\" true false true}}", "true false %  true|"),
      ok("{{printf \"%T %T %T %T %T\" .N 3 \"s\" . nil}}", "uint64 int string map[string]interface {} <nil>"),
      ok("{{printf \"%5d|%-5d|%05d|%+d|% d\" 42 42 42 5 5}}", "   42|42   |00042|+5| 5"),
      ok("{{printf \"%.2s|%6.2s|%-6s|%.3d|%8.3d|%08.3d\" \"abcdef\" \"abcdef\" \"ab\" 7 -7 5}}",
         "ab|    ab|ab    |007|    -007|     005"),
      ok("{{printf \"%x|% x|%#x|% #x|%X\" \"hi\" \"hi\" \"hi\" \"hi\" \"hi\"}}", "6869|68 69|0x6869|0x68 0x69|6869"),
      ok("{{printf \"%*d|%-*d|%.*d\" 4 7 3 7 3 7}}", "   7|7  |007"),
      ok("{{printf \"%[2]d %[1]d\" 1 2}}", "2 1"),
      ok("{{printf \"%#v %#v %#v %#v\" \"a\" .N 3 true}}", "\"a\" 0x3 3 true"),
      ok("{{printf \"%#08x\" 255}}", "0x000000ff"),
      ok("{{printf \"%v|%d\" . .}}",
         "map[GiftName:Rose N:3 NickName:Alice]|map[%!d(string=GiftName):%!d(string=Rose) %!d(string=N):3 "
         "%!d(string=NickName):%!d(string=Alice)]"),
      ok("{{printf \"%d|%s|%z\" \"x\" 3 true}}", "%!d(string=x)|%!s(int=3)|%!z(bool=true)"),
      ok("{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 \"b\"}}|{{printf \"%d\" nil}}|{{printf \"%-7v|\" nil}}",
         "1 %!d(MISSING)|1%!(EXTRA string=b)|%!d(<nil>)|<nil>  |"),
      ok("{{printf \"%[3]d\" 1}}|{{printf \"abc%\"}}|{{printf \"%\"}}", "%!d(BADINDEX)|abc%!(NOVERB)|%!(NOVERB)"),
      ok("{{printf \"%*d\" \"x\" 1}}", "%!(BADWIDTH)1"),
      fails("{{printf \"%20000d\" 1}}", "exceeds the limit"),
      fails("{{printf \"%.*d\" 20000 1}}", "exceeds the limit"),
  });
}

TEST(Render, RangeTemplatesAndLoops) {
  runTable({
      ok("{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", "GiftName=Rose;N=3;NickName=Alice;"),
      ok("{{range .}}[{{.}}]{{end}}", "[Rose][3][Alice]"),
      ok("{{range 3}}{{.}}{{end}}|{{range $i := .N}}{{$i}}{{end}}", "012|012"),
      ok("{{range 0}}x{{else}}empty{{end}}|{{range .Missing}}x{{else}}none{{end}}", "empty|none"),
      ok("{{range 6}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}", "013"),
      ok("{{define \"greet\"}}hi {{.}}{{end}}{{template \"greet\" .NickName}}!", "hi Alice!"),
      ok("{{block \"b\" .N}}n={{.}}{{end}}", "n=3"),
      ok("{{define \"t\"}}{{$}}{{end}}{{$x := 1}}{{template \"t\" 2}}", "2"),
      fails("{{range .NickName}}{{end}}", "range can't iterate over Alice"),
      fails("{{range $i, $e := 3}}{{end}}", "can't use 3 to iterate over more than one variable"),
      fails("{{break}}", "{{break}} outside {{range}}"),
      fails("{{template \"nope\"}}", "template \"nope\" not defined"),
      fails("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "exceeded maximum template depth"),
      fails("{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}", "multiple definition of template \"x\""),
      fails("{{if 1}}{{define \"x\"}}a{{end}}{{end}}", "unexpected <define> in command"),
  });
}

TEST(Render, MalformedTemplatesAreParseErrors) {
  runTable({
      fails("{{.NickName", "template: tmpl:1: unclosed action"),
      fails("line one\n{{.N", "template: tmpl:2: unclosed action"),
      fails("{{\"abc}}", "unterminated quoted string"),
      fails("{{`abc}}", "unterminated raw quoted string"),
      fails("{{/* x }}", "unclosed comment"),
      fails("{{/* x */ }}", "comment ends before closing delimiter"),
      fails("{{(1}}", "unclosed left paren"),
      fails("{{1)}}", "template: tmpl:1: unexpected \")\" in command"),
      fails("{{}}", "missing value for command"),
      fails("{{.N-}}", "bad character U+002D '-'"),
      fails(bytes("{{\x00}}"), "unrecognized character in action: U+0000"),
      fails("{{.N\xff}}", "bad character U+FFFD"),
      fails("{{\xe5}}", "unrecognized character in action: U+FFFD"),
      fails("{{a := 1}}", "function \"a\" not defined"),
      fails("{{$x := 1}}{{$x : 1}}", "expected :="),
      fails("{{,}}", "unexpected \",\" in command"),
      fails("{{1+2i}}", "complex constants are not supported"),
      // Parse errors carry the line of the furthest token read, look-ahead included; a block's
      // body is parsed as a template of its own.
      fails("{{$x\n}}", "template: tmpl:2: undefined variable \"$x\""),
      fails("{{block \"b\" .}}\n{{else}}{{end}}", "template: tmpl:1: unexpected {{else}} in block clause"),
      fails("{{block \"b\" .}}\n{{/* c */} }{{end}}", "template: tmpl:2: comment ends before closing delimiter"),
      fails("{{if 1}}\n{{/* c */} }{{end}}",
            "template: tmpl:2: comment ends before closing delimiter in action started at tmpl:1"),
  });
  // Whole texts where a longer one would also contain the expected part.
  EXPECT_EQ(render("{{block \"b\" .}}\n{{/* c */} }{{end}}", {}).error().message,
            "template: tmpl:2: comment ends before closing delimiter");
  EXPECT_EQ(render("{{\"\"\n", {}).error().message, "template: tmpl:2: unclosed action started at tmpl:1");
}

Variables withMsg(std::string msg) {
  Variables vars = giftVars();
  vars["Msg"] = std::move(msg);
  return vars;
}

// %q, %#U and js print a rune as it is only when Unicode calls it a letter, mark, number,
// punctuation or symbol; unassigned code points, format characters, separators and private use
// are escaped. Tables newer than the reference's own are used: U+1FAE0 came with Unicode 14.
TEST(Render, PrintableRunesFollowTheUnicodeTables) {
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"\u0378", "\"\\u0378\""},         // unassigned
      {"\u0600", "\"\\u0600\""},         // format character
      {"\u00ad", "\"\\u00ad\""},         // soft hyphen, also a format character
      {"\ue000", "\"\\ue000\""},         // private use
      {"\u2028", "\"\\u2028\""},         // line separator
      {"\u3000", "\"\\u3000\""},         // ideographic space: only the ASCII space prints
      {"\u0301", "\"\u0301\""},          // a combining mark on its own
      {"\U0001FAE0", "\"\U0001FAE0\""},  // melting face
      {"好", "\"好\""},
  };
  for (const auto& [msg, want] : quoted) runTable({ok("{{printf \"%q\" .Msg}}", want)}, withMsg(msg));
  runTable({ok("{{js .Msg}}", "a\\u0378b\\u0600好\\u2028")}, withMsg("a\u0378b\u0600好\u2028"));
  runTable({
      ok("{{printf \"%#U|%#U|%#U|%+q\" 0x378 0x4E2D 0x600 \"好\"}}", "U+0378|U+4E2D '中'|U+0600|\"\\u597d\""),
      ok("{{printf \"%q\" 0x378}}", "'\\u0378'"),
  });
}

// Names are made of Unicode letters, decimal digits and '_'.
TEST(Render, NamesTakeUnicodeLettersAndDigits) {
  Variables vars = giftVars();
  vars["昵称"] = std::string("小明");
  runTable(
      {
          ok("{{.昵称}}|{{.aª}}|{{.a١}}", "小明|<no value>|<no value>"),  // U+00AA is a letter, U+0661 a digit
          ok("{{$名字 := .NickName}}{{$名字}}", "Alice"),
          fails("{{.a˂}}", "template: tmpl:1: bad character U+02C2 '˂'"),  // a modifier symbol
          fails("{{.aⅠ}}", "bad character U+2160 'Ⅰ'"),                    // a letter number, not a digit
          fails("{{.a…}}", "bad character U+2026 '…'"),
          fails("{{函数}}", "function \"函数\" not defined"),
          fails("{{3ª}}", "bad number syntax: \"3ª\""),
      },
      vars);
}

// No value in the map is a function, so call parses and fails only when it runs.
TEST(Render, CallIsKnownAndFailsWhenRun) {
  runTable({
      ok("{{if 0}}{{call .NickName}}{{end}}ok", "ok"),
      fails("{{if .N}}{{call .NickName}}{{end}}",
            "template: tmpl:1:11: executing \"tmpl\" at <call .NickName>: error calling call: non-function of type "
            "string"),
      fails("{{call .Missing 1}}", "error calling call: call of nil"),
      fails("{{call .N}}", "non-function of type uint64"),
      fails("{{call . | print}}", "at <call .>: error calling call: non-function of type map[string]interface {}"),
      fails("{{call (index .Missing 1)}}", "error calling index: index of untyped nil"),  // arguments run first
      fails("{{call}}", "wrong number of args for call: want at least 1 got 0"),
  });
}

TEST(Render, ErrorTextsAreTheReferences) {
  runTable({
      ok("{{printf \"%w\" .}}", "%!w(map[string]interface {}=map[GiftName:Rose N:3 NickName:Alice])"),
      ok("{{printf \"%w|%w|%w\" .N \"s\" nil}}", "%!w(uint64=3)|%!w(string=s)|%!w(<nil>)"),
      // The node is shown whole, however long; CJK text is never cut inside a character.
      fails("{{index \"一二三四五六七八九十一二三四五六七八九十\" 99}}",
            "at <index \"一二三四五六七八九十一二三四五六七八九十\" 99>: error calling index: index out of range: 99"),
      fails("{{range .NickName}}{{end}}",
            "template: tmpl:1:8: executing \"tmpl\" at <.NickName>: range can't iterate over Alice"),
      fails("{{1)}}", "template: tmpl:1: unexpected \")\" in command"),
      fails("{{\"abc\" 1.5 )}}", "unexpected \")\" in command"),  // a syntax error wins over a refused float
      fails("{{index .NickName 5}}", "error calling index: reflect: string index out of range"),
      fails("{{index .NickName 6}}", "error calling index: index out of range: 6"),
      fails("{{len .Missing}}", "error calling len: reflect: call of reflect.Value.Type on zero Value"),
      fails("{{eq . .}}",
            "error calling eq: non-comparable type map[GiftName:Rose N:%!s(uint64=3) NickName:Alice]: "
            "map[string]interface {}"),
      fails("{{println.Msg}}", "at <println>: can't evaluate field Msg in type string"),
      fails("{{range .}}{{.X}}{{end}}",
            "tmpl:1:13: executing \"tmpl\" at <.X>: can't evaluate field X in type interface {}"),
      fails("{{with .NickName}}{{.X}}{{end}}", "can't evaluate field X in type string"),
      // A token longer than ten bytes shows as its first ten runes.
      fails("{{if 1}}{{else \"一二三\"}}{{end}}", "unexpected \"\\\"一二三\\\"\"... in else"),
      fails("{{if 1}}{{else \"abcdefghijkl\"}}{{end}}", "unexpected \"\\\"abcdefghi\"... in else"),
      fails("{{\"\"\n", "template: tmpl:2: unclosed action started at tmpl:1"),
      fails("{{1+i}}", "syntax error scanning complex number"),
      fails("{{0x1+0x2i}}", "strconv.ParseFloat: parsing \"0x1\": invalid syntax"),
      fails("{{1e400}}", "illegal number syntax: \"1e400\""),
  });
}

// Kept on purpose, unlike the reference: a number read straight from the map is a slice bound,
// as it is an index, so "{{slice .Msg 0 .N}}" means what it says.
TEST(Render, SliceTakesBoundsFromTheMap) {
  runTable({ok("{{slice .Msg 0 .N}}|{{index .Msg .N}}", "主|230")}, withMsg("主播唱首歌吧"));
}

// A template calls templates at most 1000 deep, exactly; blocks around the calls count towards
// a second limit that keeps the stack small.
TEST(Render, TemplateDepthIsTheNamedLimit) {
  const std::string recurse = "{{define \"r\"}}{{template \"r\" (slice . 1)}}{{end}}{{template \"r\" .Msg}}";
  // With 998 bytes the 999th call finds nothing left to slice; with 999 the 1000th call is refused.
  runTable({fails(recurse, "error calling slice: index out of range: 1")}, withMsg(std::string(998, 'x')));
  runTable({fails(recurse, "exceeded maximum template depth (1000)")}, withMsg(std::string(999, 'x')));
  runTable({
      ok("{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" \"abc\"}}",
         "321"),
      fails("{{define \"r\"}}{{if 1}}{{with 1}}{{range 1}}{{template \"r\"}}{{end}}{{end}}{{end}}{{end}}"
            "{{template \"r\"}}",
            "exceeded maximum nesting depth of templates and blocks (3000)"),
  });
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Render, NestingIsBounded) {
  // A hundred levels are fine; one more is refused at parse time.
  std::string hundred = repeat("{{if 1}}", 100) + "x" + repeat("{{end}}", 100);
  std::string deeper = repeat("{{if 1}}", 101) + "x" + repeat("{{end}}", 101);
  runTable({ok(hundred, "x"), fails(deeper, "nesting deeper than 100 levels")});
  runTable({ok("{{" + repeat("(", 100) + "1" + repeat(")", 100) + "}}", "1"),
            fails("{{" + repeat("(", 101) + "1" + repeat(")", 101) + "}}", "nesting")});
}

// Hostile templates end in an answer or an error, and nothing they produce grows without bound.
TEST(Render, HostileTemplatesStayBounded) {
  const std::vector<std::string> hostile = {
      repeat("{{", 50000),
      repeat("}}", 50000),
      "{{" + repeat("(", 100000),
      repeat("{{if 1}}", 100000),
      "{{range 1000000000000}}{{end}}",
      "{{range 1000000000000}}x{{end}}",
      "{{printf \"%9999d%9999d%9999d\" 1 2 3}}{{range 200}}{{printf \"%9999d\" 1}}{{end}}",
      "{{$s := \"xx\"}}{{range 100}}{{$s = print $s $s}}{{end}}{{len $s}}",
      "{{define \"a\"}}{{template \"b\"}}{{template \"b\"}}{{end}}{{define \"b\"}}{{template \"c\"}}{{template "
      "\"c\"}}{{end}}{{define \"c\"}}{{range 1000}}{{template \"d\"}}{{end}}{{end}}{{define \"d\"}}{{range "
      "1000}}.{{end}}{{end}}{{template \"a\"}}",
      "{{" + repeat("9", 5000) + "}}",
      bytes("{{\"\x00\xff\"}}\x00\xff{{/*\x00*/}}"),
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text.substr(0, 80));
    Result<std::string> result = render(text, giftVars());
    if (result.ok()) {
      EXPECT_LE(result.value().size(), size_t{1} << 20);
    } else {
      EXPECT_THAT(result.error().message, HasSubstr("template: tmpl"));
    }
  }
}

// Plain-reference templates skip the parse tree; they must render exactly as the full engine does.
TEST(FastPath, AgreesWithTheFullEngine) {
  const std::vector<std::string> simple = {
      "",
      "no actions at all }} {",
      "欢迎{{.NickName}}来到我的直播间",
      "感谢{{.NickName}}的 {{.N}}个点赞",
      "感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}",
      "{{.NickName}}说:{{.Msg}}",
      "{{.Missing}}{{._x_1}}{{.N}}{{.N}}}}",
      bytes("\x00\xff{{.GiftName}}\n"),
  };
  for (const std::string& text : simple) {
    SCOPED_TRACE(text);
    std::string fast;
    std::string full;
    std::string error;
    ASSERT_TRUE(detail::renderSimple(text, giftVars(), fast));
    ASSERT_TRUE(detail::renderGeneral(text, giftVars(), full, error)) << error;
    EXPECT_EQ(fast, full);
  }
  const std::vector<std::string> other = {
      "{{ .N}}",
      "{{.N }}",
      "{{- .N}}",
      "{{.N -}}",
      "{{/* c */}}",
      "{{.N.X}}",
      "{{.5}}",
      "{{.}}",
      "{{.昵称}}",
      "{{.N",
      "{{$}}",
      "{{.N}}{{",
      "{{.N}}{{if 1}}x{{end}}",
      "{{.N | len}}",
  };
  for (const std::string& text : other) {
    SCOPED_TRACE(text);
    std::string out;
    EXPECT_FALSE(detail::renderSimple(text, giftVars(), out));
  }
}

TEST(ProcessString, PrintsTheCallAndReturnsTheOutput) {
  log::Capture capture;
  EXPECT_EQ(ProcessString("{{.N}}", giftVars()), "3");
  EXPECT_EQ(ProcessString("line\n{{.NickName}}", {}), "line\n<no value>");
  EXPECT_EQ(capture.out(),
            "tmpl: {{.N}} vars: map[GiftName:Rose N:3 NickName:Alice]\n"
            "tmpl: line\n{{.NickName}} vars: map[]\n");
  EXPECT_EQ(capture.err(), "");
}

TEST(ProcessString, FailuresGiveTheFallbackAndOneErrorLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{.NickName", "template: tmpl:1: unclosed action"},
      {"already written {{index .N 1}} more", "can't index item of type uint64"},
  };
  for (const auto& [text, errorPart] : cases) {
    SCOPED_TRACE(text);
    log::Capture capture;
    EXPECT_EQ(ProcessString(text, giftVars()), "出错啦，请先重启程序试试");
    EXPECT_EQ(capture.out(), "tmpl: " + text + " vars: map[GiftName:Rose N:3 NickName:Alice]\n");
    std::string err = capture.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("level=error"));
    EXPECT_THAT(err, HasSubstr(errorPart));
  }
}

TEST(Template, ParsedOnceRendersEachMessagesVariables) {
  const Template reply = Template::parse("{{if ge .N 10}}{{.NickName}} x{{.N}}!{{else}}{{.NickName}}{{end}}");
  EXPECT_EQ(reply.render({{"NickName", std::string("A")}, {"N", uint64_t{12}}}).value(), "A x12!");
  EXPECT_EQ(reply.render({{"NickName", std::string("B")}, {"N", uint64_t{2}}}).value(), "B");
  // A variable declared by one rendering is gone in the next.
  const Template declares = Template::parse("{{$x := .N}}{{$x}}");
  EXPECT_EQ(declares.render({{"N", uint64_t{1}}}).value(), "1");
  EXPECT_EQ(declares.render({}).value(), "<no value>");
  // Copies share the parsed form and outlive the original.
  Template copy;
  EXPECT_EQ(copy.render(giftVars()).value(), "");
  {
    Template original = Template::parse(std::string("hi {{.NickName}}") + " and {{len .GiftName}}");
    copy = original;
  }
  EXPECT_EQ(copy.render(giftVars()).value(), "hi Alice and 4");
}

TEST(Template, ProcessMatchesProcessString) {
  const std::vector<std::string> texts = {"{{.N}}", "a{{if .N}}{{.GiftName}}{{end}}", "{{.NickName", "{{index .N 1}}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string expected, expectedOut, expectedErr;
    {
      log::Capture viaString;
      expected = ProcessString(text, giftVars());
      expectedOut = viaString.out();
      expectedErr = viaString.err();
    }
    log::Capture viaTemplate;
    EXPECT_EQ(Template::parse(text).process(giftVars()), expected);
    EXPECT_EQ(viaTemplate.out(), expectedOut);
    // The error lines differ only in their time stamps.
    EXPECT_EQ(viaTemplate.err().empty(), expectedErr.empty());
    if (!expectedErr.empty()) {
      EXPECT_THAT(viaTemplate.err(), HasSubstr(expectedErr.substr(expectedErr.find("level="))));
    }
  }
}

TEST(Template, RendersFromManyThreadsAtOnce) {
  const Template reply = Template::parse("{{range $i := .N}}{{printf \"%d\" $i}}{{end}}|{{.NickName}}");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Variables vars = {{"N", uint64_t{static_cast<uint64_t>(t + 1)}}, {"NickName", std::to_string(t)}};
      std::string want;
      for (int k = 0; k <= t; ++k) want += std::to_string(k);
      want += "|" + std::to_string(t);
      for (int round = 0; round < 500; ++round) {
        Result<std::string> out = reply.render(vars);
        if (!out.ok() || out.value() != want) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FormatVariables, WritesEntriesInNameOrder) {
  EXPECT_EQ(formatVariables({}), "map[]");
  EXPECT_EQ(formatVariables({{"b", uint64_t{0}}, {"a", std::string("x y")}, {"C", std::string("")}}),
            "map[C: a:x y b:0]");
}

// The page shows a template's problem where it is: the line, and the column in characters (a
// Chinese character is one column, however many bytes it takes).
TEST(Check, FindsTheLineAndColumnOfParseAndExecutionErrors) {
  const Variables sample = {{"NickName", std::string("小明")}, {"N", uint64_t{3}}};
  struct CheckCase {
    const char* name;
    const char* text;
    bool ok;
    int line;
    int column;
    const char* inMessage;
  };
  const CheckCase table[] = {
      {"plain text", "感谢{{.NickName}}", true, 0, 0, ""},
      {"empty", "", true, 0, 0, ""},
      {"conditional", "{{if ge .N 10}}多{{else}}少{{end}}", true, 0, 0, ""},
      // Where the engine found it: the end of the text.
      {"unclosed action after Chinese text", "感谢{{.NickName", false, 1, 14, "unclosed action"},
      {"unknown function on line 2", "第一行\n你好{{foo .N}}", false, 2, 5, "function \"foo\" not defined"},
      {"missing end", "{{if .N}}多", false, 1, 11, "unexpected EOF"},
      {"execution error", "好{{index .N 1}}", false, 1, 4, "can't index item of type"},
  };
  for (const CheckCase& c : table) {
    SCOPED_TRACE(c.name);
    std::optional<Problem> problem = check(c.text, sample);
    EXPECT_EQ(problem.has_value(), !c.ok);
    if (!problem || c.ok) continue;
    EXPECT_EQ(problem->line, c.line) << problem->message;
    EXPECT_EQ(problem->column, c.column) << problem->message;
    EXPECT_NE(problem->message.find(c.inMessage), std::string::npos) << problem->message;
  }
}

}  // namespace
}  // namespace ovantra::tmpl
