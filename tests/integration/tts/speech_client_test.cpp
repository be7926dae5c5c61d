#include "tts/speech_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "fake_speech.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"

namespace ovantra::tts {
namespace {

using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using testing::speechClip;

SpeechClientOptions optionsFor(const FakeSpeechService& fake) {
  SpeechClientOptions options;
  options.url = fake.url();
  options.extraCaFile = fake.caFile();
  return options;
}

TEST(SpeechClient, RequestOpensItsOwnConnection) {
  resetClockSkewForTesting();
  FakeSpeechService fake;
  SpeechClient client(optionsFor(fake));
  Result<std::string> audio = client.requestAudio(ssmlDocument("hi", "v"), kOutputFormat);
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), speechClip());
  EXPECT_EQ(fake.connections(), 1);
}

TEST(SpeechClient, OpenThenRequestUsesOneConnection) {
  resetClockSkewForTesting();
  FakeSpeechService fake;
  SpeechClient client(optionsFor(fake));
  ASSERT_TRUE(client.openConnection());
  Result<std::string> audio = client.requestAudio(ssmlDocument("hi", "v"), kOutputFormat);
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), speechClip());
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST(SpeechClient, OpeningIsLimitedToThreeSeconds) {
  // A listener that never accepts: TCP connects (the kernel's backlog), TLS never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SpeechClientOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  SpeechClient client(options);
  const auto start = std::chrono::steady_clock::now();
  Status opened = client.openConnection();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "speech service: TLS handshake with 127.0.0.1:" +
                                        std::to_string(silent.local_endpoint().port()) + ": timed out after 3 s");
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
}

TEST(SpeechClient, ShorterLimitsCanBeChosen) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SpeechClientOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  options.openTimeout = std::chrono::milliseconds(300);
  SpeechClient client(options);
  Result<std::string> audio = client.requestAudio("<speak/>", kOutputFormat);
  ASSERT_FALSE(audio);
  EXPECT_NE(audio.error().message.find("timed out after 300 ms"), std::string::npos);
}

TEST(SpeechClient, BadAddresses) {
  for (const char* url : {"", "https//x", "ws://127.0.0.1/x", "wss://127.0.0.1:99999/x"}) {
    SpeechClientOptions options;
    options.url = url;
    SpeechClient client(options);
    Status opened = client.openConnection();
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().message.rfind("speech service: ", 0), 0u) << opened.error().message;
  }
}

TEST(SpeechClient, UnknownHost) {
  SpeechClientOptions options;
  options.url = "wss://no-such-host.invalid/x";
  SpeechClient client(options);
  Status opened = client.openConnection();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind("speech service: resolve no-such-host.invalid: ", 0), 0u)
      << opened.error().message;
}

}  // namespace
}  // namespace ovantra::tts
