// Our engine against the reference: Go's own text/template, run by a small twin program
// (go_twin/main.go) over the same generated tables. Outputs and error texts must be identical,
// except where we differ on purpose (see allowedDivergence).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "tmpl/tmpl.hpp"

namespace ovantra::tmpl {
namespace {

struct Case {
  std::string text;
  Variables vars;
};

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// What one rendering gave, in the twin's words: "ok <output>" or "err <error text>".
std::string ours(const Case& c) {
  Result<std::string> result = render(c.text, c.vars);
  return result.ok() ? "ok " + result.value() : "err " + result.error().message;
}

// Runs the Go twin over all cases at once.
std::vector<std::string> reference(const std::vector<Case>& cases) {
  // ctest runs the cases of this file side by side in one folder: each gets files of its own.
  const std::string stem = std::string("go_twin_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string casesFile = stem + "_cases.txt";
  const std::string resultsFile = stem + "_results.txt";
  {
    std::ofstream input(casesFile, std::ios::binary);
    for (const Case& c : cases) {
      input << toHex(c.text);
      for (const auto& [name, value] : c.vars) {
        input << '\t' << toHex(name) << '=';
        if (const auto* text = std::get_if<std::string>(&value)) {
          input << "s:" << toHex(*text);
        } else {
          input << "u:" << std::get<uint64_t>(value);
        }
      }
      input << '\n';
    }
  }
  std::string command = std::string("'") + OVANTRA_GO_TWIN + "' < " + casesFile + " > " + resultsFile;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> results;
  std::ifstream output(resultsFile, std::ios::binary);
  for (std::string line; std::getline(output, line);) {
    size_t space = line.find(' ');
    results.push_back(line.substr(0, space) + " " + fromHex(line.substr(space + 1)));
  }
  return results;
}

// Differences we keep on purpose; everything else must match.
bool allowedDivergence(const std::string& go, const std::string& ours) {
  // Ranging over an integer: newer Go does it, Go 1.19 refuses.
  static const std::regex rangeOverInteger("range can't iterate over -?[0-9]+$");
  if (std::regex_search(go, rangeOverInteger)) return true;
  // A number read from the map is a slice bound for us, as it is an index for both.
  if (go.find("error calling slice: cannot index slice/array with type interface {}") != std::string::npos) {
    return true;
  }
  // Our deliberate limits.
  for (const char* limit : {"floating-point constants are not supported", "complex constants are not supported",
                            "exceeds the limit of 10000", "exceeded maximum template depth",
                            "exceeded maximum nesting depth", "output exceeds", "execution exceeded"}) {
    if (ours.find(limit) != std::string::npos) return true;
  }
  return false;
}

void compareWithReference(const std::vector<Case>& cases) {
  std::vector<std::string> expected = reference(cases);
  ASSERT_EQ(expected.size(), cases.size());
  size_t differences = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    std::string got = ours(cases[k]);
    if (got == expected[k] || allowedDivergence(expected[k], got)) continue;
    if (++differences <= 10) {
      ADD_FAILURE() << "template: " << cases[k].text << "\n  Go:   " << expected[k] << "\n  ours: " << got;
    }
  }
  EXPECT_EQ(differences, 0u) << "of " << cases.size() << " cases";
}

// The code points Unicode assigned after 13.0, from the database's DerivedAge.txt ("0000..001F ;
// 1.1 # ..." lines): Go 1.19's Unicode 13 tables do not know them, ours do.
std::vector<std::pair<char32_t, char32_t>> assignedAfterUnicode13() {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::ifstream file(OVANTRA_UNICODE_AGES);
  if (!file) ADD_FAILURE() << "cannot read " << OVANTRA_UNICODE_AGES;
  std::string line;
  while (std::getline(file, line)) {
    unsigned first = 0, last = 0, major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%x..%x ; %u.%u", &first, &last, &major, &minor) != 4) {
      if (std::sscanf(line.c_str(), "%x ; %u.%u", &first, &major, &minor) != 3) continue;
      last = first;
    }
    if (major > 13 || (major == 13 && minor > 0)) ranges.emplace_back(first, last);
  }
  return ranges;
}

// Code points that Go 1.19's Unicode 13 tables know the same way as ours: assigned by Unicode
// 13.0 at the latest, or not at all.
bool knownToUnicode13(char32_t r) {
  static const std::vector<std::pair<char32_t, char32_t>> newer = assignedAfterUnicode13();
  return std::none_of(newer.begin(), newer.end(), [r](const auto& range) { return r >= range.first && r <= range.second; });
}

// A small deterministic generator, the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state;
};

Variables replyVars(std::string msg, uint64_t n) {
  return {
      {"NickName", std::string("夏天的风")}, {"GiftName", std::string("小心心")}, {"Msg", std::move(msg)}, {"N", n}};
}

// %q, %+q, %#U and js over runes of every plane; runes newer than Unicode 13 left out.
TEST(GoReference, PrintableRunes) {
  std::vector<Case> cases;
  std::string msg;
  std::vector<char32_t> runes;
  for (char32_t r = 0; r <= utf8::kMaxRune; r += 37) {
    if (!utf8::validRune(r) || !knownToUnicode13(r)) continue;
    utf8::appendRune(msg, r);
    runes.push_back(r);
    if (runes.size() == 64) {
      cases.push_back({"{{printf \"%q|%+q\" .Msg .Msg}}|{{js .Msg}}", replyVars(msg, 0)});
      msg.clear();
      runes.clear();
    }
  }
  for (char32_t r = 0; r <= utf8::kMaxRune; r += 997) {
    if (knownToUnicode13(r)) cases.push_back({"{{printf \"%#U %q\" .N .N}}", replyVars("", r)});
  }
  compareWithReference(cases);
}

// Which runes may continue a name, and which may start an identifier.
TEST(GoReference, NameCharacters) {
  std::vector<Case> cases;
  for (char32_t r = 0x80; r <= utf8::kMaxRune; r += 61) {
    if (!utf8::validRune(r) || !knownToUnicode13(r)) continue;
    std::string rune;
    utf8::appendRune(rune, r);
    cases.push_back({"{{.a" + rune + "}}", replyVars("", 1)});
    cases.push_back({"{{" + rune + "}}", replyVars("", 1)});
  }
  compareWithReference(cases);
}

// Every verb with the common flags and widths, over every kind of value a template has.
TEST(GoReference, PrintfVerbs) {
  const char* verbs[] = {"v", "d", "s", "q", "x", "X", "o", "O", "b", "c", "U", "t", "T", "w", "e", "%", "z"};
  const char* modifiers[] = {"", "+", "-", "#", " ", "0", "5", "-5", ".2", "08.3", "#v", "+q", "#x", "[1]", "*"};
  const char* operands[] = {".N", ".Msg", ".NickName", "-3", "0", "'x'", "true", "nil", ".", "255", ".Missing"};
  std::vector<Case> cases;
  for (const char* verb : verbs) {
    for (const char* modifier : modifiers) {
      std::string format = std::string("%") + modifier + verb;
      for (const char* operand : operands) {
        cases.push_back({"{{printf \"" + format + "|\" " + operand + " 7}}", replyVars("主播\t\"唱\"\u0378", 3)});
      }
    }
  }
  compareWithReference(cases);
}

// Random templates over the whole language: control structures, variables, pipelines, every
// function, literals of every kind, and a share of them damaged so that they fail to parse.
class TemplateGenerator {
 public:
  explicit TemplateGenerator(uint64_t seed) : random(seed) {}

  std::string make() {
    std::string text;
    if (random.chance(30)) text += "{{define \"t\"}}" + items(1, {}) + "{{end}}";
    text += items(0, {});
    if (random.chance(25)) damage(text);
    return text;
  }

 private:
  Random random;

  static constexpr const char* kFields[] = {".NickName", ".N",     ".Msg", ".GiftName", ".Missing", ".",
                                            ".N.X",      ".Msg.Y", "$",    "$.N",       "$.Msg"};
  static constexpr const char* kLiterals[] = {"0",     "1",
                                              "-1",    "3",
                                              "255",   "0x10",
                                              "'a'",   "'中'",
                                              "\"s\"", "\"中文字符串\"",
                                              "\"\"",  "`raw`",
                                              "true",  "false",
                                              "nil",   "-0",
                                              "0b11",  "1_000",
                                              "'\\n'", "08",
                                              "1.5",   "1e3",
                                              "1i",    "99999999999999999999"};
  static constexpr const char* kFunctions[] = {"and",    "or",      "not",  "len", "index",    "slice", "print",
                                               "printf", "println", "html", "js",  "urlquery", "eq",    "ne",
                                               "lt",     "le",      "gt",   "ge",  "call"};
  static constexpr const char* kFormats[] = {"%d", "%s",  "%v",  "%q",    "%x",    "%X",   "%o",  "%b",  "%c",
                                             "%U", "%#U", "%5d", "%-5s",  "%05d",  "%.2s", "%+q", "%#q", "%T",
                                             "%t", "%w",  "%%",  "%[1]d", "%[2]v", "%*d",  "%#v", "% x", "%!"};
  static constexpr const char* kTexts[] = {"text ", "中文 ", "\n", " a<b&c ", ""};

  std::string operand(int depth, const std::vector<std::string>& vars) {
    size_t roll = random.below(100);
    if (roll < 35) return random.pick(kFields);
    if (roll < 60) return random.pick(kLiterals);
    if (roll < 70 && !vars.empty()) return vars[random.below(vars.size())];
    if (depth < 3 && roll < 90) return "(" + pipeline(depth + 1, vars) + ")";
    return random.pick(kFields);
  }

  std::string command(int depth, const std::vector<std::string>& vars) {
    if (random.chance(30)) return operand(depth, vars);
    std::string function = random.pick(kFunctions);
    std::string text = function;
    if (function == "printf") {
      text += " \"";
      for (size_t k = 0, n = 1 + random.below(3); k < n; ++k) text += std::string(k ? " " : "") + random.pick(kFormats);
      text += "\"";
    }
    for (size_t k = 0, n = random.below(4); k < n; ++k) text += " " + operand(depth, vars);
    return text;
  }

  std::string pipeline(int depth, const std::vector<std::string>& vars) {
    std::string text = command(depth, vars);
    for (size_t k = 0, n = random.chance(70) ? 0 : 1 + random.below(2); k < n; ++k)
      text += " | " + command(depth, vars);
    return text;
  }

  std::string items(int depth, std::vector<std::string> vars) {
    std::string out;
    for (size_t k = 0, n = 1 + random.below(3); k < n; ++k) {
      size_t roll = random.below(100);
      if (roll < 30) {
        out += random.pick(kTexts);
      } else if (roll < 55) {
        out += "{{" + pipeline(0, vars) + "}}";
      } else if (roll < 62) {
        std::string variable = "$v" + std::to_string(random.below(3));
        out += "{{" + variable + " := " + pipeline(0, vars) + "}}";
        vars.push_back(variable);
      } else if (roll < 66 && !vars.empty()) {
        out += "{{" + vars[random.below(vars.size())] + " = " + pipeline(0, vars) + "}}";
      } else if (depth < 3 && roll < 76) {
        out += std::string("{{") + (random.chance(50) ? "if " : "with ") + pipeline(0, vars) + "}}" +
               items(depth + 1, vars);
        if (random.chance(40)) {
          out += "{{else}}" + items(depth + 1, vars);
        } else if (random.chance(20)) {
          out += "{{else if " + pipeline(0, vars) + "}}" + items(depth + 1, vars);
        }
        out += "{{end}}";
      } else if (depth < 3 && roll < 84) {
        const char* declarations[] = {"", "$i := ", "$k, $e := "};
        std::string declaration = random.pick(declarations);
        std::vector<std::string> inner = vars;
        if (declaration == "$i := ") inner.push_back("$i");
        if (declaration == "$k, $e := ") inner.insert(inner.end(), {"$k", "$e"});
        const char* ranged[] = {".", "$", ".Msg", ".Missing", ".N", "nil", "(index . \"N\")"};
        out += "{{range " + declaration + random.pick(ranged) + "}}" + items(depth + 1, inner);
        if (random.chance(20)) out += random.chance(50) ? "{{break}}" : "{{continue}}";
        if (random.chance(30)) out += "{{else}}" + items(depth + 1, vars);
        out += "{{end}}";
      } else if (roll < 88) {
        out += "{{template \"t\" " + operand(0, vars) + "}}";
      } else if (roll < 91) {
        out += "{{/* c */}}";
      } else if (roll < 95) {
        out += std::string(random.chance(50) ? "{{- " : "{{") + pipeline(0, vars) + (random.chance(50) ? " -}}" : "}}");
      } else {
        out += "{{block \"b\" " + operand(0, vars) + "}}" + items(depth + 1, {}) + "{{end}}";
      }
    }
    return out;
  }

  // Deletes a byte, inserts a troublesome character, or cuts out a stretch.
  void damage(std::string& text) {
    const char* insertions[] = {"{", "}", "(", ")", "\"", "`",      "|",  "$", ".",
                                "-", " ", "'", "ª", "˂",  "\u0600", "中", "\n"};
    size_t at = random.below(text.size() + 1);
    size_t roll = random.below(10);
    if (roll < 4 && at < text.size()) {
      text.erase(at, 1);
    } else if (roll < 7) {
      text.insert(at, random.pick(insertions));
    } else {
      size_t other = random.below(text.size() + 1);
      text.erase(std::min(at, other), std::max(at, other) - std::min(at, other));
    }
  }
};

TEST(GoReference, GeneratedTemplates) {
  const char* messages[] = {"主播唱首歌吧", "a\u0378b", "\u0600x", "e\u0301",      "😀", "\x07\x7f",
                            "tab\tnl\n",    "q\"b\\",   "<b>&'=",  "\u2028\u00ad", "",  "3"};
  const uint64_t numbers[] = {0, 1, 3, 255, 18446744073709551615ULL};
  Random values(7);
  TemplateGenerator generator(20240517);
  std::vector<Case> cases;
  for (int k = 0; k < 6000; ++k) {
    cases.push_back({generator.make(), replyVars(values.pick(messages), values.pick(numbers))});
  }
  compareWithReference(cases);
}

}  // namespace
}  // namespace ovantra::tmpl
