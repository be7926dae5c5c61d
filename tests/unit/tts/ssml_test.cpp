#include "tts/ssml.hpp"

#include <gtest/gtest.h>

namespace ovantra::tts {
namespace {

TEST(Ssml, PlainText) {
  const std::string expected =
      "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" xmlns:mstts=\"https://www.w3.org/2001/mstts\" "
      "xmlns:emo=\"http://www.w3.org/2009/10/emotionml\" version=\"1.0\" xml:lang=\"en-US\">\n"
      "\t\t\t\t\t\t<voice name=\"zh-CN-XiaoxiaoNeural\">\n"
      "\t\t\t\t\t\t<prosody rate=\"0%\" pitch=\"+0Hz\">\n"
      "\t\t\t\t\t\t \t已连接到房间123456\n"
      "\t\t\t\t\t\t</prosody>\n"
      "\t\t\t\t\t\t</voice>\n"
      "\t\t\t\t\t\t\n"
      "\t\t\t\t\t\t</speak>\n"
      "\t\t\t\t\t\t";
  EXPECT_EQ(ssmlDocument("已连接到房间123456", "zh-CN-XiaoxiaoNeural"), expected);
}

TEST(Ssml, MarkupAndQuotesAreEscaped) {
  const std::string expected =
      "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" xmlns:mstts=\"https://www.w3.org/2001/mstts\" "
      "xmlns:emo=\"http://www.w3.org/2009/10/emotionml\" version=\"1.0\" xml:lang=\"en-US\">\n"
      "\t\t\t\t\t\t<voice name=\"zh-CN-&quot;&gt;&lt;break/&gt;&amp;&apos;\">\n"
      "\t\t\t\t\t\t<prosody rate=\"0%\" pitch=\"+0Hz\">\n"
      "\t\t\t\t\t\t \t  &lt;/prosody&gt;&lt;break time=&quot;3s&quot;/&gt; Tom &amp; Jerry&apos;s "
      "&quot;gift&quot; &amp;amp; &lt;![CDATA[x]]&gt; \n"
      "\t\t\t\t\t\t</prosody>\n"
      "\t\t\t\t\t\t</voice>\n"
      "\t\t\t\t\t\t\n"
      "\t\t\t\t\t\t</speak>\n"
      "\t\t\t\t\t\t";
  EXPECT_EQ(ssmlDocument("  </prosody><break time=\"3s\"/> Tom & Jerry's \"gift\" &amp; <![CDATA[x]]> ",
                         "zh-CN-\"><break/>&'"),
            expected);
}

TEST(Ssml, TextIsNotTrimmed) {
  std::string document = ssmlDocument("\t a b \n", "v");
  EXPECT_NE(document.find("\t\t\t\t\t\t \t\t a b \n\n"), std::string::npos);
}

struct CharacterCase {
  std::string input;
  std::string expected;
};

TEST(Ssml, ForbiddenCharactersBecomeSpaces) {
  const CharacterCase cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},                              // allowed controls stay
      {std::string("nul\0x", 5), "nul x"},                             // U+0000
      {"\x01\x08\x0B\x0C\x0E\x1F", "      "},                          // other C0 controls
      {"\x7F\xC2\x85", "\x7F\xC2\x85"},                                // DEL and NEL are allowed
      {"弹幕😀é", "弹幕😀é"},                                            // valid multi-byte text stays
      {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD", " | |\xEF\xBF\xBD"},  // U+FFFE, U+FFFF go; U+FFFD stays
      {"a\xFF"
       "b",
       "a b"},  // a byte that starts nothing
      {"a\x80\x80"
       "b",
       "a  b"},                      // stray continuation bytes
      {"\xC0\xAF", "  "},            // overlong '/'
      {"\xE0\x80\xAF", "   "},       // overlong, three bytes
      {"\xED\xA0\x80", "   "},       // encoded surrogate
      {"\xF4\x90\x80\x80", "    "},  // beyond U+10FFFF
      {"\xE5\xBC", "  "},            // cut short at the end
      {"\xE5\xBC"
       "x",
       "  x"},  // cut short before ASCII
  };
  for (const CharacterCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(replaceForbiddenXmlCharacters(c.input), c.expected);
  }
}

TEST(Ssml, ForbiddenCharactersInTheDocument) {
  std::string document = ssmlDocument("a\x01<\x02", "v\x03");
  EXPECT_NE(document.find("<voice name=\"v \">"), std::string::npos);
  EXPECT_NE(document.find(" \ta &lt; \n"), std::string::npos);
}

struct ProsodyCase {
  const char* name;
  Prosody prosody;
  const char* attributes;
};

TEST(Ssml, ProsodyAttributes) {
  const ProsodyCase cases[] = {
      {"defaults: the text the program has always sent", {}, "rate=\"0%\" pitch=\"+0Hz\""},
      {"faster", {25, 0, 0}, "rate=\"+25%\" pitch=\"+0Hz\""},
      {"slower and lower", {-30, -12, 0}, "rate=\"-30%\" pitch=\"-12Hz\""},
      {"higher", {0, 7, 0}, "rate=\"0%\" pitch=\"+7Hz\""},
      {"louder", {0, 0, 20}, "rate=\"0%\" pitch=\"+0Hz\" volume=\"+20%\""},
      {"quieter", {0, 0, -40}, "rate=\"0%\" pitch=\"+0Hz\" volume=\"-40%\""},
      {"at the bounds", {100, 50, 50}, "rate=\"+100%\" pitch=\"+50Hz\" volume=\"+50%\""},
      {"at the lower bounds", {-50, -50, -50}, "rate=\"-50%\" pitch=\"-50Hz\" volume=\"-50%\""},
      {"beyond the bounds: the nearest bound", {500, -900, 99}, "rate=\"+100%\" pitch=\"-50Hz\" volume=\"+50%\""},
      {"far beyond", {-2147483647 - 1, 2147483647, -2147483647 - 1}, "rate=\"-50%\" pitch=\"+50Hz\" volume=\"-50%\""},
  };
  for (const ProsodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prosodyAttributes(c.prosody), c.attributes);
  }
}

TEST(Ssml, ProsodyGoesIntoTheDocumentAndOnlyThere) {
  const std::string plain = ssmlDocument("你好 & <b>", "zh-CN-YunyangNeural");
  EXPECT_EQ(ssmlDocument("你好 & <b>", "zh-CN-YunyangNeural", Prosody{}), plain);
  const std::string adjusted = ssmlDocument("你好 & <b>", "zh-CN-YunyangNeural", Prosody{10, -5, 15});
  std::string expected = plain;
  const std::string defaultTag = "<prosody rate=\"0%\" pitch=\"+0Hz\">";
  ASSERT_NE(expected.find(defaultTag), std::string::npos);
  expected.replace(expected.find(defaultTag), defaultTag.size(),
                   "<prosody rate=\"+10%\" pitch=\"-5Hz\" volume=\"+15%\">");
  EXPECT_EQ(adjusted, expected);
}

TEST(Ssml, Escape) {
  EXPECT_EQ(xmlEscape("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
  EXPECT_EQ(xmlEscape("no markup"), "no markup");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace ovantra::tts
