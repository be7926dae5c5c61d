#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "connect_proxy.hpp"
#include "fake_speech.hpp"
#include "log/log.hpp"
#include "scratch_dir.hpp"
#include "test_support.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"

namespace ovantra::tts {
namespace {

using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using testing::readFile;
using testing::speechClip;
using Mode = FakeSpeechOptions::Mode;

constexpr const char* kVoice = "zh-CN-XiaoxiaoNeural";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Some distinct audio bytes, larger than the clip.
std::string otherAudio() {
  std::string audio;
  for (int i = 0; i < 50000; ++i) audio += static_cast<char>(i * 7 + 3);
  return audio;
}

class ReadMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetClockSkewForTesting();
    resetAcceptedTokenSchemeForTesting();
  }
  void TearDown() override {
    resetClockSkewForTesting();
    resetAcceptedTokenSchemeForTesting();
  }

  static SpeechSettings settingsFor(const FakeSpeechService& fake) {
    SpeechSettings settings;
    settings.url = fake.url();
    settings.extraCaFile = fake.caFile();
    return settings;
  }

  static FakeSpeechOptions withMode(Mode mode) {
    FakeSpeechOptions options;
    options.mode = mode;
    return options;
  }

  testing::ScratchDirectory scratch;
  testing::ProxyEnvironment proxyEnvironment;  // no proxy from the machine leaks into a test
};

TEST_F(ReadMsgTest, WritesExactlyTheAudio) {
  FakeSpeechService fake;
  const std::string text = "欢迎 <Tom> & \"Jerry\" 'x' 来到直播间";
  log::Capture capture;
  ReadMsg(text, kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  EXPECT_EQ(fake.ssmlDocuments(), std::vector<std::string>{ssmlDocument(text, kVoice)});
  EXPECT_EQ(fake.outputFormats(), std::vector<std::string>{"webm-24khz-16bit-mono-opus"});
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(fake.turnsEnded(), 1);
}

TEST_F(ReadMsgTest, HandshakeCarriesWhatTheServiceExpects) {
  FakeSpeechService fake;
  ReadMsg("hello", kVoice, settingsFor(fake));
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

TEST_F(ReadMsgTest, EmptyTextDoesNothing) {
  FakeSpeechService fake;
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(readFile(kAudioFileName), "old");
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(ReadMsgTest, UnreachableServicePrintsTheSecondError) {
  // A port on which nobody listens.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = probe.local_endpoint().port();
  probe.close();
  SpeechSettings settings;
  settings.url = "wss://127.0.0.1:" + std::to_string(port) + "/consumer/speech/synthesize/readaloud/edge/v1";
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settings);
  EXPECT_EQ(capture.out(), "speech service: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
  EXPECT_EQ(readFile(kAudioFileName), "old");
}

TEST_F(ReadMsgTest, RefusedConnectionsAreTriedTwice) {
  FakeSpeechService fake(withMode(Mode::RefuseConnections));
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  const std::string out = capture.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The reset comes during the connect or the TLS handshake, depending on timing.
  EXPECT_EQ(out.rfind("speech service: ", 0), 0u) << out;
  EXPECT_NE(out.find(" 127.0.0.1:" + std::to_string(fake.port()) + ": "), std::string::npos) << out;
  EXPECT_EQ(readFile(kAudioFileName), "old");
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(ReadMsgTest, ProxyFromTheEnvironmentCarriesEveryUtterance) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy;
  proxyEnvironment.set("https_proxy", proxy.address());
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
  ReadMsg("again", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(fake.port()) + " HTTP/1.1";
  EXPECT_EQ(proxy.requestLines(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(fake.turnsEnded(), 2);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST_F(ReadMsgTest, ProxyThatRefusesIsReportedOnce) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy(407);
  proxyEnvironment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(),
            "speech service: proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT refused (status 407)\n");
  EXPECT_EQ(readFile(kAudioFileName), "old");
  EXPECT_EQ(proxy.requestLines().size(), 2u);  // the opening and the request's own retry
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(ReadMsgTest, NoProxyListBypassesTheProxy) {
  FakeSpeechService fake;
  testing::ConnectProxy proxy(403);
  proxyEnvironment.set("https_proxy", proxy.address());
  proxyEnvironment.set("no_proxy", "localhost,127.0.0.1");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST_F(ReadMsgTest, SecondAttemptSucceeds) {
  FakeSpeechService fake(withMode(Mode::RefuseFirstConnection));
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
  EXPECT_EQ(fake.connections(), 2);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST_F(ReadMsgTest, ClockSkewIsCorrectedAfterA403) {
  FakeSpeechOptions options;
  options.clockOffsetSeconds = 2 * 3600 + 17;
  FakeSpeechService fake(options);
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
  EXPECT_EQ(fake.connections(), 2);
  ASSERT_EQ(fake.refusals().size(), 1u);
  EXPECT_EQ(fake.refusals()[0].rfind("Sec-MS-GEC does not fit", 0), 0u);
  EXPECT_NEAR(clockSkewSeconds(), options.clockOffsetSeconds, 2);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});

  // The correction lasts: the next call needs no retry.
  ReadMsg("again", kVoice, settingsFor(fake));
  EXPECT_EQ(fake.connections(), 3);
  EXPECT_EQ(fake.refusals().size(), 1u);
}

TEST_F(ReadMsgTest, WrongClientTokenIsRefused) {
  FakeSpeechService fake;
  SpeechSettings settings = settingsFor(fake);
  settings.clientToken = "00000000000000000000000000000000";
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settings);
  EXPECT_EQ(capture.out(), "speech service: WebSocket handshake with 127.0.0.1:" + std::to_string(fake.port()) +
                               " refused: HTTP 403 Forbidden\n");
  EXPECT_EQ(readFile(kAudioFileName), "old");
  // Two openings, each with its one retry after the 403 and its one try of the older token.
  EXPECT_EQ(fake.connections(), 6);
  EXPECT_EQ(capture.err(), "");  // no scheme was accepted, so none is switched to
}

TEST_F(ReadMsgTest, CloseInTheMiddleOfTheAudioKeepsTheOldFile) {
  FakeSpeechService fake(withMode(Mode::CloseMidAudio));
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "speech service: the service closed the connection before the end of the utterance\n");
  EXPECT_EQ(readFile(kAudioFileName), "old");
}

TEST_F(ReadMsgTest, DropInTheMiddleOfTheAudioKeepsTheOldFile) {
  FakeSpeechService fake(withMode(Mode::DropMidAudio));
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  const std::string out = capture.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.rfind("speech service: connection lost before the end of the utterance: ", 0), 0u) << out;
  EXPECT_EQ(readFile(kAudioFileName), "old");
}

TEST_F(ReadMsgTest, TurnWithoutAudioEmptiesTheFile) {
  FakeSpeechService fake(withMode(Mode::NoAudio));
  writeFile(kAudioFileName, "old");
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  ASSERT_TRUE(fileExists(kAudioFileName));
  EXPECT_EQ(readFile(kAudioFileName), "");
}

TEST_F(ReadMsgTest, SlowServiceIsWaitedFor) {
  FakeSpeechOptions options = withMode(Mode::Slow);
  options.slowDelay = std::chrono::milliseconds(2500);  // longer than the send limit
  FakeSpeechService fake(options);
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
}

TEST_F(ReadMsgTest, UnwritableFileIsNotReported) {
  FakeSpeechService fake;
  ASSERT_EQ(::mkdir(kAudioFileName, 0777), 0);
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
  EXPECT_EQ(fake.turnsEnded(), 1);
}

TEST_F(ReadMsgTest, FileInAMissingFolderIsNotReported) {
  FakeSpeechService fake;
  ASSERT_EQ(::symlink("missing/a.mp3", kAudioFileName), 0);
  log::Capture capture;
  ReadMsg("hello", kVoice, settingsFor(fake));
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(fake.turnsEnded(), 1);
}

TEST_F(ReadMsgTest, SecondCallReplacesTheFirst) {
  FakeSpeechOptions big;
  big.audio = otherAudio();
  FakeSpeechService first(big);
  FakeSpeechService second;
  ReadMsg("one", kVoice, settingsFor(first));
  EXPECT_EQ(readFile(kAudioFileName), big.audio);
  ReadMsg("two", kVoice, settingsFor(second));
  EXPECT_EQ(readFile(kAudioFileName), speechClip());
}

TEST_F(ReadMsgTest, OverlappingCallsLeaveOneWholeClip) {
  FakeSpeechOptions big = withMode(Mode::Slow);
  big.audio = otherAudio();
  big.slowDelay = std::chrono::milliseconds(200);
  FakeSpeechOptions small = withMode(Mode::Slow);
  small.slowDelay = std::chrono::milliseconds(200);
  FakeSpeechService first(big);
  FakeSpeechService second(small);
  for (int round = 0; round < 3; ++round) {
    std::thread a([&] { ReadMsg("one", kVoice, settingsFor(first)); });
    std::thread b([&] { ReadMsg("two", kVoice, settingsFor(second)); });
    a.join();
    b.join();
    const std::string content = readFile(kAudioFileName);
    EXPECT_TRUE(content == big.audio || content == speechClip()) << "round " << round << ": " << content.size();
  }
  EXPECT_EQ(first.turnsEnded(), 3);
  EXPECT_EQ(second.turnsEnded(), 3);
}

TEST_F(ReadMsgTest, FileModeIs0666WhateverTheUmask) {
  FakeSpeechService fake;
  const mode_t previous = ::umask(077);
  ReadMsg("hello", kVoice, settingsFor(fake));
  struct stat info {};
  ASSERT_EQ(::stat(kAudioFileName, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  // An existing file with narrower bits is widened as well.
  ASSERT_EQ(::chmod(kAudioFileName, 0600), 0);
  ReadMsg("hello", kVoice, settingsFor(fake));
  ASSERT_EQ(::stat(kAudioFileName, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ::umask(previous);
}

TEST_F(ReadMsgTest, UntrustedCertificateIsAnError) {
  FakeSpeechService fake;
  SpeechSettings settings = settingsFor(fake);
  settings.extraCaFile.clear();
  log::Capture capture;
  ReadMsg("hello", kVoice, settings);
  EXPECT_EQ(capture.out(), "speech service: TLS handshake with 127.0.0.1:" + std::to_string(fake.port()) +
                               ": certificate verify failed\n");
  EXPECT_FALSE(fileExists(kAudioFileName));
  EXPECT_EQ(fake.upgrades(), 0);
}

TEST_F(ReadMsgTest, SettingsFromEndpoints) {
  Endpoints endpoints;
  endpoints.speechUrl = "wss://example.test/x";
  endpoints.speechClientToken = "T";
  endpoints.extraCaFile = "/ca.pem";
  SpeechSettings settings = speechSettingsFrom(endpoints);
  EXPECT_EQ(settings.url, "wss://example.test/x");
  EXPECT_EQ(settings.clientToken, "T");
  EXPECT_EQ(settings.extraCaFile, "/ca.pem");
  SpeechSettings defaults;
  EXPECT_EQ(defaults.url, "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
  EXPECT_EQ(defaults.clientToken, "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
}

}  // namespace
}  // namespace ovantra::tts
