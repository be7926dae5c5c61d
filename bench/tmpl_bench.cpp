// ProcessString on the page's four default templates against the least any rendering must do:
// format and print its "tmpl:" line. Both print to a sink that drops the lines, so the
// comparison is of our work, not of the terminal.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "ratio.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/tmpl.hpp"

namespace {

using ovantra::tmpl::Variables;

const std::vector<std::pair<std::string, Variables>>& defaultReplies() {
  static const std::vector<std::pair<std::string, Variables>> replies = {
      {"欢迎{{.NickName}}来到我的直播间", {{"NickName", std::string("夏天的风")}}},
      {"感谢{{.NickName}}的 {{.N}}个点赞", {{"NickName", std::string("夏天的风")}, {"N", uint64_t{1234}}}},
      {"感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}",
       {{"NickName", std::string("夏天的风")}, {"GiftName", std::string("小心心")}, {"N", uint64_t{3}}}},
      {"{{.NickName}}说:{{.Msg}}", {{"NickName", std::string("夏天的风")}, {"Msg", std::string("主播唱首歌吧")}}},
  };
  return replies;
}

// Replies that use the language: conditions, comparisons, with, printf and a pipeline.
const std::vector<std::pair<std::string, Variables>>& richReplies() {
  static const std::vector<std::pair<std::string, Variables>> replies = {
      {"{{with .NickName}}欢迎{{.}}{{else}}欢迎新朋友{{end}}来到直播间", {{"NickName", std::string("夏天的风")}}},
      {"{{if ge .N 100}}感谢{{.NickName}}的{{.N}}个赞，爱你哦{{else}}谢谢{{.NickName}}{{end}}",
       {{"NickName", std::string("夏天的风")}, {"N", uint64_t{1234}}}},
      {"{{if and (ge .N 10) (ne .GiftName "
       "\"小心心\")}}感谢{{.NickName}}送的{{.N}}个{{.GiftName}}，老板大气！{{else}}谢谢"
       "{{.NickName}}的{{.GiftName}}{{end}}",
       {{"NickName", std::string("夏天的风")}, {"GiftName", std::string("小心心")}, {"N", uint64_t{3}}}},
      {"{{.NickName}}说：{{.Msg | printf \"%.20s\"}}",
       {{"NickName", std::string("夏天的风")}, {"Msg", std::string("主播唱首歌吧")}}},
  };
  return replies;
}

void silenceLogs() {
  ovantra::log::setSinkForTesting(
      [](ovantra::log::Stream, std::string_view line) { benchmark::DoNotOptimize(line.data()); });
}

void BM_ProcessString(benchmark::State& state) {
  silenceLogs();
  for (auto _ : state) {
    for (const auto& [text, variables] : defaultReplies()) {
      std::string reply = ovantra::tmpl::ProcessString(text, variables);
      benchmark::DoNotOptimize(reply.data());
    }
  }
  ovantra::log::setSinkForTesting({});
}
BENCHMARK(BM_ProcessString);

// The same replies through the full engine (tree executor) that every template beyond plain
// {{.Name}} references takes, parsed once as a room does when it connects; the console line is
// left out here.
void BM_GeneralEngine(benchmark::State& state) {
  std::vector<std::shared_ptr<const ovantra::tmpl::detail::Compiled>> parsed;
  for (const auto& [text, variables] : defaultReplies()) {
    auto compiled = ovantra::tmpl::detail::compile(text);
    // Force the tree: the plain-reference shortcut would skip the engine being measured.
    if (compiled->plain) {
      auto withTree = std::make_shared<ovantra::tmpl::detail::Compiled>();
      withTree->text = text;
      std::vector<ovantra::tmpl::detail::Token> tokens;
      withTree->parsed = ovantra::tmpl::detail::parse(withTree->text, withTree->tree, tokens, withTree->parseError);
      compiled = std::move(withTree);
    }
    parsed.push_back(std::move(compiled));
  }
  std::string out;
  std::string error;
  for (auto _ : state) {
    size_t k = 0;
    for (const auto& [text, variables] : defaultReplies()) {
      out.clear();
      bool rendered = ovantra::tmpl::detail::execute(parsed[k++]->tree, variables, out, error);
      benchmark::DoNotOptimize(rendered);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_GeneralEngine);

// Parsing and executing on every call, as ProcessString does for templates beyond plain
// references: for comparison with the parsed-once engine above.
void BM_GeneralEngineParsingEachTime(benchmark::State& state) {
  std::string out;
  std::string error;
  for (auto _ : state) {
    for (const auto& [text, variables] : defaultReplies()) {
      bool rendered = ovantra::tmpl::detail::renderGeneral(text, variables, out, error);
      benchmark::DoNotOptimize(rendered);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_GeneralEngineParsingEachTime);

// Templates that use the language, parsed once.
void BM_GeneralEngineRich(benchmark::State& state) {
  std::vector<ovantra::tmpl::Template> parsed;
  for (const auto& [text, variables] : richReplies()) parsed.push_back(ovantra::tmpl::Template::parse(text));
  for (auto _ : state) {
    size_t k = 0;
    for (const auto& [text, variables] : richReplies()) {
      auto reply = parsed[k++].render(variables);
      benchmark::DoNotOptimize(reply.value().data());
    }
  }
}
BENCHMARK(BM_GeneralEngineRich);

// The reference: only the console line, written out by hand.
void BM_TmplLine(benchmark::State& state) {
  silenceLogs();
  for (auto _ : state) {
    for (const auto& [text, variables] : defaultReplies()) {
      std::string line = "tmpl: ";
      line += text;
      line += " vars: map[";
      bool first = true;
      for (const auto& [name, value] : variables) {
        if (!first) line += ' ';
        first = false;
        line += name;
        line += ':';
        if (const auto* s = std::get_if<std::string>(&value)) {
          line += *s;
        } else {
          line += std::to_string(std::get<uint64_t>(value));
        }
      }
      line += ']';
      ovantra::log::console(line);
      benchmark::DoNotOptimize(line.data());
    }
  }
  ovantra::log::setSinkForTesting({});
}
BENCHMARK(BM_TmplLine);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(argc, argv,
                                       {{"process-string/tmpl-line", "BM_ProcessString", "BM_TmplLine"},
                                        {"tmpl-general-engine/tmpl-line", "BM_GeneralEngine", "BM_TmplLine"}});
}
