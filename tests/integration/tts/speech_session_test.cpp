// The speech client's newer duties: the older token scheme when the service wants it, a time
// limit on the audio, and a session that opens the next connection while a turn is under way.

#include "tts/speech_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fake_speech.hpp"
#include "log/log.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/speech_client.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"

namespace ovantra::tts {
namespace {

using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using testing::speechClip;
using Mode = FakeSpeechOptions::Mode;
using Tokens = FakeSpeechOptions::Tokens;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

SpeechClientOptions optionsFor(const FakeSpeechService& fake) {
  SpeechClientOptions options;
  options.url = fake.url();
  options.extraCaFile = fake.caFile();
  return options;
}

std::vector<std::string> versions(const FakeSpeechService& fake) {
  std::vector<std::string> seen;
  for (const auto& connection : fake.connectionLog()) seen.push_back(connection.version);
  return seen;
}

class SpeechServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetClockSkewForTesting();
    resetAcceptedTokenSchemeForTesting();
  }
  void TearDown() override {
    resetClockSkewForTesting();
    resetAcceptedTokenSchemeForTesting();
  }
};

TEST_F(SpeechServiceTest, OlderTokenAfterARefusalThatSurvivesTheClockRetry) {
  FakeSpeechOptions options;
  options.tokens = Tokens::V1Only;
  FakeSpeechService fake(options);
  log::Capture capture;
  SpeechClient first(optionsFor(fake));
  Result<std::string> audio = first.requestAudio(ssmlDocument("hi", "v"), kOutputFormat);
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), speechClip());
  // Scheme 2, scheme 2 again with the clock from the refusal's Date, then scheme 1.
  EXPECT_EQ(fake.connections(), 3);
  EXPECT_EQ(fake.refusals().size(), 2u);
  EXPECT_EQ(versions(fake), std::vector<std::string>{"1-143.0.3650.75"});
  EXPECT_EQ(acceptedTokenScheme(), TokenScheme::V1);

  // The rest of the run goes straight to scheme 1, and the switch was logged once.
  SpeechClient second(optionsFor(fake));
  ASSERT_TRUE(second.requestAudio(ssmlDocument("again", "v"), kOutputFormat));
  ReadMsg("and again", "v", SpeechSettings{fake.url(), kSpeechClientToken, fake.caFile()});
  EXPECT_EQ(fake.connections(), 5);
  EXPECT_EQ(fake.refusals().size(), 2u);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  const std::string err = capture.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("speech service: scheme 2 tokens are refused; using scheme 1 (1-143.0.3650.75) from now on\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(capture.out(), "");
}

TEST_F(SpeechServiceTest, OlderTokenWithAWrongClockToo) {
  FakeSpeechOptions options;
  options.tokens = Tokens::V1Only;
  options.clockOffsetSeconds = -3 * 3600 - 40;
  FakeSpeechService fake(options);
  log::Capture capture;
  SpeechClient client(optionsFor(fake));
  ASSERT_TRUE(client.openConnection());
  EXPECT_EQ(fake.connections(), 3);
  EXPECT_NEAR(clockSkewSeconds(), options.clockOffsetSeconds, 2);
  EXPECT_EQ(versions(fake), std::vector<std::string>{"1-143.0.3650.75"});
}

TEST_F(SpeechServiceTest, BackToTheNewerTokenWhenTheOlderOneIsRefused) {
  (void)rememberAcceptedTokenScheme(TokenScheme::V1);
  FakeSpeechService fake;  // scheme 2 only
  log::Capture capture;
  SpeechClient client(optionsFor(fake));
  ASSERT_TRUE(client.requestAudio(ssmlDocument("hi", "v"), kOutputFormat));
  EXPECT_EQ(fake.connections(), 3);
  EXPECT_EQ(versions(fake), std::vector<std::string>{"2-143.0.3650.75"});
  EXPECT_EQ(acceptedTokenScheme(), TokenScheme::V2);
  EXPECT_NE(capture.err().find("using scheme 2 (2-143.0.3650.75) from now on"), std::string::npos) << capture.err();
}

TEST_F(SpeechServiceTest, ServiceThatTakesEitherSchemeNeedsNoSwitch) {
  FakeSpeechOptions options;
  options.tokens = Tokens::Both;
  FakeSpeechService fake(options);
  log::Capture capture;
  SpeechClient client(optionsFor(fake));
  ASSERT_TRUE(client.requestAudio(ssmlDocument("hi", "v"), kOutputFormat));
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(versions(fake), std::vector<std::string>{"2-143.0.3650.75"});
  EXPECT_EQ(capture.err(), "");
}

TEST_F(SpeechServiceTest, AudioThatNeverEndsIsGivenUpAtTheLimit) {
  FakeSpeechOptions options;
  options.mode = Mode::Slow;
  options.slowDelay = std::chrono::seconds(60);  // a service that hangs before turn.end
  FakeSpeechService fake(options);
  SpeechClientOptions clientOptions = optionsFor(fake);
  clientOptions.audioTimeout = milliseconds(700);
  SpeechClient client(clientOptions);
  const auto start = steady_clock::now();
  Result<std::string> audio = client.requestAudio(ssmlDocument("hi", "v"), kOutputFormat);
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message, "speech service: no end of the utterance within 700 ms");
  EXPECT_TRUE(client.heardFromService());
  EXPECT_GE(elapsed, milliseconds(650));
  EXPECT_LT(elapsed, milliseconds(3000));

  // A caller's deadline that comes first wins.
  SpeechClient other(optionsFor(fake));
  Result<std::string> late =
      other.requestAudio(ssmlDocument("hi", "v"), kOutputFormat, steady_clock::now() + milliseconds(400));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "speech service: no end of the utterance by its deadline");
}

TEST_F(SpeechServiceTest, DefaultAudioLimitIsTenSeconds) {
  EXPECT_EQ(SpeechClientOptions{}.audioTimeout, milliseconds(10000));
}

TEST_F(SpeechServiceTest, SessionOpensTheNextConnectionDuringTheTurn) {
  FakeSpeechOptions options;
  options.mode = Mode::Slow;
  options.slowDelay = milliseconds(800);  // time enough to open a connection, also under a sanitizer
  FakeSpeechService fake(options);
  SpeechSession session(optionsFor(fake));
  const auto deadline = [] { return steady_clock::now() + std::chrono::seconds(10); };
  for (const char* text : {"one", "two"}) {
    Result<std::string> audio = session.synthesize(ssmlDocument(text, "v"), kOutputFormat, deadline(), true);
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ(audio.value(), speechClip());
  }
  Result<std::string> last = session.synthesize(ssmlDocument("three", "v"), kOutputFormat, deadline(), false);
  ASSERT_TRUE(last) << last.error().message;

  // Three turns, each on a connection of its own; the second and third connections were
  // upgraded while the turn before them was still under way.
  const std::vector<testing::FakeSpeechConnection> log = fake.connectionLog();
  ASSERT_EQ(log.size(), 3u);
  const auto turnOf = [&](const char* text) {
    for (const auto& connection : log)
      if (connection.ssml == ssmlDocument(text, "v")) return connection;
    ADD_FAILURE() << "no turn for " << text;
    return testing::FakeSpeechConnection{};
  };
  EXPECT_LT(turnOf("two").upgradedAt, turnOf("one").turnEndAt.value_or(steady_clock::time_point{}));
  EXPECT_LT(turnOf("three").upgradedAt, turnOf("two").turnEndAt.value_or(steady_clock::time_point{}));
  EXPECT_EQ(session.turnsOnSpareConnections(), 2);
  EXPECT_EQ(fake.turnsEnded(), 3);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST_F(SpeechServiceTest, SessionWithoutMoreWorkOpensNothingAhead) {
  FakeSpeechService fake;
  SpeechSession session(optionsFor(fake));
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(session.synthesize(ssmlDocument("one", "v"), kOutputFormat, deadline, false));
  ASSERT_TRUE(session.synthesize(ssmlDocument("two", "v"), kOutputFormat, deadline, false));
  EXPECT_EQ(fake.connections(), 2);
  EXPECT_EQ(session.turnsOnSpareConnections(), 0);
}

TEST_F(SpeechServiceTest, SessionSurvivesAServiceThatRefusesOnce) {
  // The connection opened ahead is the one refused: the turn opens its own instead.
  FakeSpeechOptions options;
  options.mode = Mode::RefuseFirstConnection;
  FakeSpeechService fake(options);
  SpeechSession session(optionsFor(fake));
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  log::Capture capture;
  Result<std::string> audio = session.synthesize(ssmlDocument("one", "v"), kOutputFormat, deadline, false);
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(fake.connections(), 2);
}

}  // namespace
}  // namespace ovantra::tts
