#include "tts/speech_protocol.hpp"

#include <gtest/gtest.h>

namespace ovantra::tts {
namespace {

constexpr std::time_t kSample = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

TEST(SpeechProtocol, Dates) {
  EXPECT_EQ(javascriptDate(kSample), "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)");
  EXPECT_EQ(javascriptDate(0), "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)");
  EXPECT_EQ(httpDate(kSample), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), kSample);
  EXPECT_EQ(parseHttpDate(httpDate(1792773423)), 1792773423);
}

TEST(SpeechProtocol, BadHttpDates) {
  for (const char* text :
       {"", "yesterday", "Tue, 14 Nov 2023 22:13:20", "Tue, 14 Foo 2023 22:13:20 GMT", "Tue, 14 Nov 2023 25:13:20 GMT",
        "Tue 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 GMT trailing", "Tuesday, 14-Nov-23 22:13:20 GMT"}) {
    EXPECT_FALSE(parseHttpDate(text)) << text;
  }
}

TEST(SpeechProtocol, SpeechConfigMessage) {
  EXPECT_EQ(speechConfigMessage("webm-24khz-16bit-mono-opus", kSample),
            "X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)\r\n"
            "Content-Type:application/json; charset=utf-8\r\n"
            "Path:speech.config\r\n"
            "\r\n"
            "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":\"true\","
            "\"wordBoundaryEnabled\":\"false\"},\"outputFormat\":\"webm-24khz-16bit-mono-opus\"}}}}\r\n");
}

TEST(SpeechProtocol, SsmlMessage) {
  EXPECT_EQ(ssmlMessage("0123456789abcdef0123456789abcdef", "<speak/>", kSample),
            "X-RequestId:0123456789abcdef0123456789abcdef\r\n"
            "Content-Type:application/ssml+xml\r\n"
            "X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)Z\r\n"
            "Path:ssml\r\n"
            "\r\n"
            "<speak/>");
}

TEST(SpeechProtocol, RandomIds) {
  std::string id = randomUuidHex();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_NE(randomUuidHex(), id);
  std::string muid = randomHex(16, true);
  EXPECT_EQ(muid.size(), 32u);
  EXPECT_EQ(muid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(SpeechProtocol, TextMessages) {
  ServiceMessage m = parseTextMessage("X-RequestId:abc\r\nContent-Type:application/json\r\nPath: turn.end\r\n\r\n{}");
  EXPECT_EQ(m.path(), "turn.end");
  EXPECT_EQ(m.header("x-requestid"), "abc");
  EXPECT_EQ(m.body, "{}");
  EXPECT_FALSE(m.header("X-StreamId"));
  EXPECT_EQ(parseTextMessage("Path:turn.start").path(), "turn.start");
  EXPECT_EQ(parseTextMessage("").path(), "");
  EXPECT_EQ(parseTextMessage("garbage without colon\r\n\r\nbody").body, "body");
}

TEST(SpeechProtocol, BinaryMessages) {
  std::string headers = "X-RequestId:abc\r\nContent-Type:audio/webm; codec=opus\r\nPath:audio\r\n";
  std::string frame;
  frame += static_cast<char>(headers.size() >> 8);
  frame += static_cast<char>(headers.size() & 0xFF);
  frame += headers;
  frame += std::string("\x1A\x45\xDF\xA3\0\x01", 6);
  Result<ServiceMessage> m = parseBinaryMessage(frame);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value().path(), "audio");
  EXPECT_EQ(m.value().header("Content-Type"), "audio/webm; codec=opus");
  EXPECT_EQ(m.value().body, std::string("\x1A\x45\xDF\xA3\0\x01", 6));

  // Header length exactly the rest: no payload.
  Result<ServiceMessage> empty = parseBinaryMessage(frame.substr(0, 2 + headers.size()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().body, "");

  EXPECT_FALSE(parseBinaryMessage(""));
  EXPECT_FALSE(parseBinaryMessage("\x00"));
  EXPECT_FALSE(
      parseBinaryMessage(std::string("\x00\x05"
                                     "abc",
                                     5)));
  Result<ServiceMessage> none =
      parseBinaryMessage(std::string("\x00\x00"
                                     "xyz",
                                     5));
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value().body, "xyz");
  EXPECT_EQ(none.value().path(), "");
}

}  // namespace
}  // namespace ovantra::tts
