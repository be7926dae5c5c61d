#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace ovantra::log {
namespace {

TEST(LogTest, ConsoleLineIsThePlainTextOnStandardOutput) {
  Capture capture;
  console("r.RoomId 456");
  EXPECT_EQ(capture.out(), "r.RoomId 456\n");
  EXPECT_EQ(capture.err(), "");
}

TEST(LogTest, LogLineHasLocalDateTimePrefixAndOneLineFeed) {
  Capture capture;
  line("[礼物] Alice : Rose * 3 ");
  line("101\n");
  std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[礼物\] Alice : Rose \* 3 \n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 101\n)");
  EXPECT_TRUE(std::regex_match(capture.err(), format)) << capture.err();
  EXPECT_EQ(capture.out(), "");
}

TEST(LogTest, StructuredErrorLineIsKeyValueText) {
  Capture capture;
  error("template: tmpl:1: unclosed action");
  error("plain");
  std::regex format(R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" level=error )re"
                    R"re(msg="template: tmpl:1: unclosed action"\n)re"
                    R"re(time="[^"]+" level=error msg=plain\n)re");
  EXPECT_TRUE(std::regex_match(capture.err(), format)) << capture.err();
}

TEST(LogTest, StructuredValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-text_1.0/@^+", "plain-text_1.0/@^+"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"bell\x07", R"("bell\x07")"},
      {"出错啦", "\"出错啦\""},
      {std::string("bad\xff"), R"("bad\xff")"},
      // Ill-formed UTF-8 is escaped byte by byte; a well-formed U+FFFD stays as it is.
      {std::string("over\xc0\xaf"), R"("over\xc0\xaf")"},
      {std::string("sur\xed\xa0\x80"), R"("sur\xed\xa0\x80")"},
      {std::string("cut\xe4\xbd"), R"("cut\xe4\xbd")"},
      {std::string("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(structuredValue(c.in), c.out) << c.in;
}

TEST(LogTest, LinesOfManyThreadsNeverInterleave) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) console(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::string out = capture.out();
  size_t lines = 0;
  for (size_t start = 0; start < out.size(); ++lines) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string one = out.substr(start, end - start);
    ASSERT_EQ(one, std::string(50, one[0]));
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace ovantra::log
