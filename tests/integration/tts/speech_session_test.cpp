// The read-aloud protocol as the program speaks it: one turn per session call against each way
// the fake service can behave, what the handshake carries, proxies, clock and token repairs, a
// time limit on the audio, and a session that opens the next connection while a turn is under way.

#include "tts/speech_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <regex>

#include "connect_proxy.hpp"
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

constexpr const char* kVoice = "zh-CN-XiaoxiaoNeural";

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

// One turn with nothing waiting after it: the session opens a connection of its own for it.
Result<std::string> speakOnce(SpeechSession& session, const std::string& text) {
  return session.synthesize(ssmlDocument(text, kVoice), kOutputFormat, steady_clock::time_point::max(), false);
}

Result<std::string> speakOnce(const SpeechClientOptions& options, const std::string& text) {
  SpeechSession session(options);
  return speakOnce(session, text);
}

// A port on which nobody listens.
unsigned short closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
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

  testing::ProxyEnvironment proxyEnvironment;  // no proxy from the machine leaks into a test
};

// One turn against each mode of the fake service.
struct ModeCase {
  const char* name;
  Mode mode;
  enum class Outcome { Clip, NoAudio, Error } outcome;
  // For Error: the whole message, as an ECMAScript pattern; PORT stands for the fake's port.
  const char* error;
  int connections;    // TCP connections the fake accepted
  bool documentSent;  // speech.config and the ssml message reached the service
  int turnsEnded;
};
using Outcome = ModeCase::Outcome;

// Names the row in test output, instead of its bytes.
void PrintTo(const ModeCase& row, std::ostream* out) { *out << row.name; }

const ModeCase kModeCases[] = {
    {"Normal", Mode::Normal, Outcome::Clip, "", 1, true, 1},
    // The session's own opening is refused; the request's second opening is served.
    {"RefuseFirstConnection", Mode::RefuseFirstConnection, Outcome::Clip, "", 2, true, 1},
    // The pause before turn.end is longer than the send limit: waiting for audio is no send.
    {"Slow", Mode::Slow, Outcome::Clip, "", 1, true, 1},
    // A turn without audio is a success with no bytes, not an error.
    {"NoAudio", Mode::NoAudio, Outcome::NoAudio, "", 1, true, 1},
    // Both openings are refused, and only the second one's failure is returned. The reset comes
    // during the connect or the TLS handshake, depending on timing.
    {"RefuseConnections", Mode::RefuseConnections, Outcome::Error, R"(speech service: .+ 127\.0\.0\.1:PORT: .+)", 2,
     false, 0},
    // The audio received before the close or the drop is not returned as if it were the whole.
    {"CloseMidAudio", Mode::CloseMidAudio, Outcome::Error,
     "speech service: the service closed the connection before the end of the utterance", 1, true, 0},
    {"DropMidAudio", Mode::DropMidAudio, Outcome::Error,
     "speech service: connection lost before the end of the utterance: .+", 1, true, 0},
};

class ServiceModes : public SpeechServiceTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ServiceModes, OneTurn) {
  const ModeCase& row = GetParam();
  FakeSpeechOptions options;
  options.mode = row.mode;
  options.slowDelay = milliseconds(2500);  // used by Slow only
  FakeSpeechService fake(options);
  const std::string text = "欢迎 <Tom> & \"Jerry\" 'x' 来到直播间";
  log::Capture capture;
  Result<std::string> audio = speakOnce(optionsFor(fake), text);

  switch (row.outcome) {
    case Outcome::Clip:
      ASSERT_TRUE(audio) << audio.error().message;
      EXPECT_EQ(audio.value(), speechClip());
      break;
    case Outcome::NoAudio:
      ASSERT_TRUE(audio) << audio.error().message;
      EXPECT_EQ(audio.value(), "");
      break;
    case Outcome::Error: {
      ASSERT_FALSE(audio) << audio.value().size() << " bytes of audio";
      const std::string pattern =
          std::regex_replace(std::string(row.error), std::regex("PORT"), std::to_string(fake.port()));
      EXPECT_TRUE(std::regex_match(audio.error().message, std::regex(pattern)))
          << audio.error().message << "\ndoes not match " << pattern;
      break;
    }
  }
  EXPECT_EQ(fake.connections(), row.connections);
  EXPECT_EQ(fake.turnsEnded(), row.turnsEnded);
  if (row.documentSent) {
    EXPECT_EQ(fake.ssmlDocuments(), std::vector<std::string>{ssmlDocument(text, kVoice)});
    EXPECT_EQ(fake.outputFormats(), std::vector<std::string>{"webm-24khz-16bit-mono-opus"});
  } else {
    EXPECT_EQ(fake.ssmlDocuments(), std::vector<std::string>{});
    EXPECT_EQ(fake.outputFormats(), std::vector<std::string>{});
  }
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  // Failures and retries reach the caller through the result only; the caller reports them.
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceModes, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(SpeechServiceTest, HandshakeCarriesWhatTheServiceExpects) {
  FakeSpeechService fake;
  ASSERT_TRUE(speakOnce(optionsFor(fake), "hello"));
  const std::string handshake = fake.lastHandshake();
  SCOPED_TRACE(handshake);
  RecordProperty("handshake", handshake);  // for a look at the whole request in the XML report
  EXPECT_EQ(handshake.rfind("GET /consumer/speech/synthesize/readaloud/edge/v1?TrustedClientToken="
                            "6A5AA1D4EAFF4E9FB37E23D68491D6F4&ConnectionId=",
                            0),
            0u);
  EXPECT_NE(handshake.find("&Sec-MS-GEC-Version=2-143.0.3650.75 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Origin: chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Edg/143.0.0.0\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Accept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Accept-Language: en-US,en;q=0.9\r\n"), std::string::npos);
  EXPECT_NE(handshake.find("Cookie: muid="), std::string::npos);
  EXPECT_EQ(handshake.find("Sec-WebSocket-Version"), handshake.rfind("Sec-WebSocket-Version"));
  EXPECT_EQ(handshake.find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_EQ(handshake.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST_F(SpeechServiceTest, UnreachableServiceIsAnError) {
  const unsigned short port = closedPort();
  SpeechClientOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(port) + "/consumer/speech/synthesize/readaloud/edge/v1";
  Result<std::string> audio = speakOnce(options, "hello");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message, "speech service: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(SpeechServiceTest, UntrustedCertificateIsAnError) {
  FakeSpeechService fake;
  SpeechClientOptions options = optionsFor(fake);
  options.extraCaFile.clear();
  Result<std::string> audio = speakOnce(options, "hello");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message,
            "speech service: TLS handshake with 127.0.0.1:" + std::to_string(fake.port()) + ": certificate verify failed");
  EXPECT_EQ(fake.upgrades(), 0);
}

TEST_F(SpeechServiceTest, ProxyFromTheEnvironmentCarriesEveryTurn) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy;
  proxyEnvironment.set("https_proxy", proxy.address());
  log::Capture capture;
  SpeechSession session(optionsFor(fake));
  for (const char* text : {"hello", "again"}) {
    Result<std::string> audio = speakOnce(session, text);
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ(audio.value(), speechClip());
  }
  EXPECT_EQ(capture.out(), "");
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(fake.port()) + " HTTP/1.1";
  EXPECT_EQ(proxy.requestLines(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(fake.turnsEnded(), 2);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST_F(SpeechServiceTest, ProxyThatRefusesIsAnError) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy(407);
  proxyEnvironment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  Result<std::string> audio = speakOnce(optionsFor(fake), "hello");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message,
            "speech service: proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT refused (status 407)");
  EXPECT_EQ(proxy.requestLines().size(), 2u);  // the session's opening and the request's own retry
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(SpeechServiceTest, NoProxyListBypassesTheProxy) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy(403);
  proxyEnvironment.set("https_proxy", proxy.address());
  proxyEnvironment.set("no_proxy", "localhost,127.0.0.1");
  Result<std::string> audio = speakOnce(optionsFor(fake), "hello");
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), speechClip());
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST_F(SpeechServiceTest, ClockSkewIsCorrectedAfterA403) {
  FakeSpeechOptions options;
  options.clockOffsetSeconds = 2 * 3600 + 17;
  FakeSpeechService fake(options);
  log::Capture capture;
  Result<std::string> audio = speakOnce(optionsFor(fake), "hello");
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), speechClip());
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(fake.connections(), 2);
  ASSERT_EQ(fake.refusals().size(), 1u);
  EXPECT_EQ(fake.refusals()[0].rfind("Sec-MS-GEC does not fit", 0), 0u);
  EXPECT_NEAR(clockSkewSeconds(), options.clockOffsetSeconds, 2);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});

  // The correction lasts: the next session needs no retry.
  ASSERT_TRUE(speakOnce(optionsFor(fake), "again"));
  EXPECT_EQ(fake.connections(), 3);
  EXPECT_EQ(fake.refusals().size(), 1u);
}

TEST_F(SpeechServiceTest, WrongClientTokenIsRefused) {
  FakeSpeechService fake;
  SpeechClientOptions options = optionsFor(fake);
  options.clientToken = "00000000000000000000000000000000";
  log::Capture capture;
  Result<std::string> audio = speakOnce(options, "hello");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message, "speech service: WebSocket handshake with 127.0.0.1:" +
                                       std::to_string(fake.port()) + " refused: HTTP 403 Forbidden");
  // Two openings, each with its one retry after the 403 and its one try of the older token.
  EXPECT_EQ(fake.connections(), 6);
  EXPECT_EQ(capture.err(), "");  // no scheme was accepted, so none is switched to
}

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
  ASSERT_TRUE(speakOnce(optionsFor(fake), "and again"));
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

}  // namespace
}  // namespace ovantra::tts
