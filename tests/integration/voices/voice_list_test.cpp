// The voice list from the fake speech service: fetched over verified TLS with the client token
// and a Sec-MS-GEC token, cached for a day in a folder of the test's own, and the built-in voices
// when there is nothing better.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "fake_speech.hpp"
#include "log/log.hpp"
#include "shell/bridge.hpp"
#include "speech/local_voice.hpp"
#include "test_support.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/voice_list.hpp"

namespace ovantra::tts {
namespace {

using Json = nlohmann::json;
using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
namespace fs = std::filesystem;

// A cache folder of the test's own. Linux: named by XDG_CACHE_HOME while the test runs, which is
// where the program looks. Windows: the program's cache folder is the local application data
// known folder, which no variable moves (SHGetKnownFolderPath reads the user's profile, not the
// environment), so the file in the test's folder is handed to what reads it instead: to
// tts::voices as its argument, and to the App by usedBy (App::setVoiceCacheFile).
class CacheFolder {
 public:
  CacheFolder() : path(ovantra::testing::makeScratchFolder("voices-")) {
    if (!ovantra::testing::kPosixSystem) return;
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) previous = old;
    hadPrevious = old != nullptr;
    ovantra::testing::setEnvironmentVariable("XDG_CACHE_HOME", path.string());
  }
  ~CacheFolder() {
    if (ovantra::testing::kPosixSystem) {
      if (hadPrevious) {
        ovantra::testing::setEnvironmentVariable("XDG_CACHE_HOME", previous);
      } else {
        ovantra::testing::unsetEnvironmentVariable("XDG_CACHE_HOME");
      }
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string file() const {
    return ovantra::testing::kPosixSystem ? platform::cacheFile("voices.json")
                                          : (path / "Ovantra" / "voices.json").string();
  }
  // Makes `app` keep its voice cache here. On Linux it does already, through XDG_CACHE_HOME,
  // and is left alone so that the test sees it find the folder by itself.
  void usedBy(app::App& app) const {
    if (!ovantra::testing::kPosixSystem) app.setVoiceCacheFile(file());
  }

  fs::path path;

 private:
  std::string previous;
  bool hadPrevious = false;
};

std::string read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a cache file of the list at `source` holding one voice, `age` old.
void writeCache(const std::string& file, const std::string& source, const std::string& shortName,
                std::chrono::seconds age) {
  const Json cache = {{"source", source}, {"voices", {{{"ShortName", shortName}, {"Locale", "en-GB"}}}}};
  ASSERT_TRUE(platform::writePrivateFile(file, cache.dump()));
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(file, when);
}

std::vector<std::string> shortNames(const std::vector<Voice>& voices) {
  std::vector<std::string> names;
  for (const Voice& voice : voices) names.push_back(voice.shortName);
  return names;
}

const std::vector<std::string> kFakeVoicesSorted = {"zh-CN-XiaoxiaoNeural", "zh-CN-YunxiNeural",
                                                    "zh-CN-YunyangNeural", "zh-TW-HsiaoChenNeural",
                                                    "en-US-JennyNeural"};
const std::vector<std::string> kBuiltIn = {"zh-CN-XiaoxiaoNeural", "zh-CN-YunyangNeural"};

class VoiceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetClockSkewForTesting();
    resetAcceptedTokenSchemeForTesting();
  }
  void TearDown() override { resetClockSkewForTesting(); }

  static VoiceListOptions optionsFor(const FakeSpeechService& fake) {
    VoiceListOptions options;
    options.speechUrl = fake.url();
    options.extraCaFile = fake.caFile();
    return options;
  }

  CacheFolder cache;
  log::Capture capture;
};

TEST_F(VoiceListTest, TheServicesListComesOverTlsAndIsCachedPrivately) {
  FakeSpeechService fake;
  const std::vector<Voice> voices = tts::voices(optionsFor(fake), cache.file());
  EXPECT_EQ(shortNames(voices), kFakeVoicesSorted);
  ASSERT_EQ(voices.size(), 5u);
  EXPECT_EQ(voices[0].displayName, "Xiaoxiao");
  EXPECT_EQ(voices[0].localName, "晓晓");
  EXPECT_EQ(voices[1].localName, "");
  EXPECT_EQ(voices[2].localName, "云扬");
  EXPECT_EQ(voices[3].displayName, "HsiaoChen");
  EXPECT_EQ(voices[3].gender, "Female");
  EXPECT_EQ(voices[3].locale, "zh-TW");

  ASSERT_EQ(fake.voiceListRequests(), 1);
  const std::string target = fake.voiceListTargets().at(0);
  EXPECT_EQ(target.rfind(std::string(kVoiceListPath) + "?trustedclienttoken=" + kSpeechClientToken + "&Sec-MS-GEC=", 0),
            0u)
      << target;
  EXPECT_NE(target.find("&Sec-MS-GEC-Version=2-"), std::string::npos) << target;
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  EXPECT_EQ(fake.refusals(), std::vector<std::string>{});

  // Cached in the program's cache folder, for its owner only, in the page's form.
  if (ovantra::testing::kPosixSystem) {
    EXPECT_EQ(cache.file(), (cache.path / "ovantra" / "voices.json").string());
    std::error_code error;
    const fs::perms mode = fs::status(cache.file(), error).permissions();
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  } else {
    const char* localAppData = std::getenv("LOCALAPPDATA");
    ASSERT_NE(localAppData, nullptr);
    EXPECT_EQ(platform::cacheFile("voices.json"), std::string(localAppData) + "\\Ovantra\\voices.json");
  }
  // No other user may read it: the check the program makes of its files of secrets, which on
  // Windows reads the file's access list.
  Result<std::string> privately =
      platform::readOwnerOnlyFile(cache.file(), 1 << 20, "voice cache", platform::currentUser());
  EXPECT_TRUE(privately) << privately.error().message;
  const Json cached = Json::parse(read(cache.file()));
  EXPECT_EQ(cached["source"], fake.voiceListUrl());
  EXPECT_EQ(cached["voices"], Json::parse(voicesJson(voices)));
}

TEST_F(VoiceListTest, AFreshCacheIsUsedWithoutAskingAndAStaleOneIsRefreshed) {
  FakeSpeechService fake;
  writeCache(cache.file(), fake.voiceListUrl(), "en-GB-SoniaNeural", std::chrono::hours(23));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), std::vector<std::string>{"en-GB-SoniaNeural"});
  EXPECT_EQ(fake.voiceListRequests(), 0);

  writeCache(cache.file(), fake.voiceListUrl(), "en-GB-SoniaNeural", std::chrono::hours(25));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kFakeVoicesSorted);
  EXPECT_EQ(fake.voiceListRequests(), 1);
  // The refreshed cache is fresh: the next call asks nobody.
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kFakeVoicesSorted);
  EXPECT_EQ(fake.voiceListRequests(), 1);

  // A fresh cache of another service (another host or port) is no cache of this one.
  writeCache(cache.file(), "https://127.0.0.1:1" + std::string(kVoiceListPath), "en-GB-SoniaNeural",
             std::chrono::hours(1));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kFakeVoicesSorted);
  EXPECT_EQ(fake.voiceListRequests(), 2);
  // ... nor is a bare list that does not say where it came from.
  ASSERT_TRUE(platform::writePrivateFile(cache.file(), voicesJson(builtInVoices())));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kFakeVoicesSorted);
  EXPECT_EQ(fake.voiceListRequests(), 3);
}

TEST_F(VoiceListTest, WhenTheServiceFailsTheOldCacheElseTheBuiltInVoices) {
  FakeSpeechOptions failing;
  failing.voiceListFails = true;
  FakeSpeechService fake(failing);

  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kBuiltIn);
  EXPECT_FALSE(fs::exists(cache.file()));
  EXPECT_NE(capture.err().find("voice list: the service's list could not be had (HTTP 500); offering the built-in "
                               "voices only"),
            std::string::npos)
      << capture.err();

  writeCache(cache.file(), fake.voiceListUrl(), "en-GB-SoniaNeural", std::chrono::hours(48));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), std::vector<std::string>{"en-GB-SoniaNeural"});
  EXPECT_NE(capture.err().find("(HTTP 500); using the cached one"), std::string::npos) << capture.err();
  EXPECT_EQ(fake.voiceListRequests(), 2);

  // A cache that is no list counts as none.
  ASSERT_TRUE(platform::writePrivateFile(cache.file(), "{\"not\":\"a list\"}"));
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kBuiltIn);

  // The fake recovers: the list is back.
  fake.setVoiceListFailing(false);
  EXPECT_EQ(shortNames(tts::voices(optionsFor(fake), cache.file())), kFakeVoicesSorted);
}

TEST_F(VoiceListTest, AnUntrustedCertificateOrNoServiceGivesTheBuiltInVoices) {
  FakeSpeechService fake;
  VoiceListOptions untrusted = optionsFor(fake);
  untrusted.extraCaFile.clear();
  EXPECT_EQ(shortNames(tts::voices(untrusted, cache.file())), kBuiltIn);
  EXPECT_EQ(fake.voiceListRequests(), 0);  // the TLS handshake failed before any request

  VoiceListOptions nobody = optionsFor(fake);
  nobody.speechUrl = "wss://127.0.0.1:1/consumer/speech/synthesize/readaloud/edge/v1";
  EXPECT_EQ(shortNames(tts::voices(nobody, cache.file())), kBuiltIn);
  EXPECT_FALSE(fs::exists(cache.file()));
}

TEST_F(VoiceListTest, ARefusalForAWrongClockIsRetriedOnceWithTheServicesTime) {
  FakeSpeechOptions ahead;
  ahead.clockOffsetSeconds = 3 * 3600;
  FakeSpeechService fake(ahead);
  Result<std::string> body = fetchVoiceList(optionsFor(fake));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body.value(), testing::fakeVoiceListJson());
  EXPECT_EQ(fake.voiceListRequests(), 2);
  EXPECT_NEAR(clockSkewSeconds(), 3 * 3600, 5);
}

TEST_F(VoiceListTest, AServiceThatNeverAnswersIsLeftAtTheTimeLimit) {
  // A listening socket that nobody accepts from: the connection is made, TLS never starts.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  VoiceListOptions options;
  options.speechUrl = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  options.totalTimeout = std::chrono::milliseconds(300);
  Result<std::string> body = fetchVoiceList(options);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;
  EXPECT_EQ(shortNames(tts::voices(options, cache.file())), kBuiltIn);
}

TEST_F(VoiceListTest, AppVoicesThroughTheBridge) {
  FakeSpeechService fake;
  Endpoints endpoints;
  endpoints.speechUrl = fake.url();
  endpoints.extraCaFile = fake.caFile();
  app::App app(endpoints);
  app.setSettingsFile("");
  cache.usedBy(app);  // Linux: the App finds the fixture's folder through XDG_CACHE_HOME itself
  shell::BridgeAnswer answer = shell::callBound(app, "App.Voices", "[]");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json voices = Json::parse(answer.body);
  ASSERT_TRUE(voices.is_array());
  // This machine's own voice first where it has one (espeak-ng, a SAPI voice; not under Wine),
  // then the service's five.
  const std::size_t own = speech::LocalVoice().available() ? 1 : 0;
  ASSERT_EQ(voices.size(), own + 5);
  if (own == 1) {
    EXPECT_EQ(voices[0]["ShortName"], "local");
    EXPECT_EQ(voices[0]["LocalName"], "本地语音");
  }
  EXPECT_EQ(voices[own], Json::parse(R"json({"ShortName":"zh-CN-XiaoxiaoNeural","DisplayName":"Xiaoxiao",
      "LocalName":"晓晓","Gender":"Female","Locale":"zh-CN",
      "FriendlyName":"Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)"})json"));
  EXPECT_FALSE(voices[own + 4].contains("LocalName"));
  EXPECT_EQ(voices[own + 4]["ShortName"], "en-US-JennyNeural");
  EXPECT_TRUE(fs::exists(cache.file()));
  // The cache keeps the service's list alone.
  EXPECT_EQ(testing::readFile(cache.file()).find("\"local\""), std::string::npos);
  EXPECT_EQ(shell::callBound(app, "App.Voices", "[1]").status, 400);

  // The service goes down: the cache answers; without it, the built-in voices.
  fake.setVoiceListFailing(true);
  EXPECT_EQ(Json::parse(shell::callBound(app, "App.Voices", "[]").body).size(), own + 5);
  app.setVoiceCacheFile("");
  const Json fallback = Json::parse(shell::callBound(app, "App.Voices", "[]").body);
  ASSERT_EQ(fallback.size(), own + 2);
  EXPECT_EQ(fallback[own + 1]["LocalName"], "云扬");
  EXPECT_EQ(fake.voiceListRequests(), 2);
}

}  // namespace
}  // namespace ovantra::tts
