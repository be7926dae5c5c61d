// The voice list's pure parts: names for the page, the order of the voices, what an answer of
// the service may hold, and the list's address on the speech host.

#include "tts/voice_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ovantra::tts {
namespace {

using Json = nlohmann::json;

struct NameCase {
  const char* friendlyName;
  const char* shortName;
  const char* locale;
  const char* displayName;
};

TEST(VoiceList, DisplayNameFromTheFriendlyNameElseTheShortName) {
  const NameCase cases[] = {
      {"Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)", "zh-CN-XiaoxiaoNeural", "zh-CN", "Xiaoxiao"},
      {"Microsoft HsiaoChen Online (Natural) - Chinese (Taiwan)", "zh-TW-HsiaoChenNeural", "zh-TW", "HsiaoChen"},
      {"Microsoft AndrewMultilingual Online (Natural) - English (United States)",
       "en-US-AndrewMultilingualNeural", "en-US", "AndrewMultilingual"},
      // No friendly name, or one of another form: the short name without locale and "Neural".
      {"", "zh-CN-YunxiNeural", "zh-CN", "Yunxi"},
      {"Microsoft Server Speech Text to Speech Voice (en-US, JennyNeural)", "en-US-JennyNeural", "en-US", "Jenny"},
      {"Microsoft  Online", "en-GB-SoniaNeural", "en-GB", "Sonia"},
      {"", "zh-CN-liaoning-XiaobeiNeural", "zh-CN-liaoning", "Xiaobei"},
      // A locale that does not start the short name: the part after the last dash.
      {"", "zh-CN-XiaoxiaoNeural", "en-US", "Xiaoxiao"},
      {"", "xx-YY-PlainVoice", "", "PlainVoice"},
      {"", "Neural", "", "Neural"},
      {"", "NoDashAtAll", "", "NoDashAtAll"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.shortName);
    EXPECT_EQ(displayNameOf(c.friendlyName, c.shortName, c.locale), c.displayName);
  }
}

std::vector<std::string> shortNames(const std::vector<Voice>& voices) {
  std::vector<std::string> names;
  for (const Voice& voice : voices) names.push_back(voice.shortName);
  return names;
}

struct SortCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> voices;  // short name, locale
  std::vector<std::string> sorted;
};

TEST(VoiceList, MainlandChineseFirstThenOtherChineseThenTheRest) {
  const SortCase cases[] = {
      {"empty", {}, {}},
      {"groups, each by short name",
       {{"en-US-JennyNeural", "en-US"},
        {"zh-TW-HsiaoChenNeural", "zh-TW"},
        {"zh-CN-YunyangNeural", "zh-CN"},
        {"af-ZA-AdriNeural", "af-ZA"},
        {"zh-HK-HiuGaaiNeural", "zh-HK"},
        {"zh-CN-XiaoxiaoNeural", "zh-CN"}},
       {"zh-CN-XiaoxiaoNeural", "zh-CN-YunyangNeural", "zh-HK-HiuGaaiNeural", "zh-TW-HsiaoChenNeural",
        "af-ZA-AdriNeural", "en-US-JennyNeural"}},
      {"regional Mainland voices count as zh-CN",
       {{"zh-TW-YunJheNeural", "zh-TW"}, {"zh-CN-liaoning-XiaobeiNeural", "zh-CN-liaoning"}},
       {"zh-CN-liaoning-XiaobeiNeural", "zh-TW-YunJheNeural"}},
      {"no locale: the short name tells",
       {{"en-US-AriaNeural", ""}, {"zh-CN-YunxiNeural", ""}},
       {"zh-CN-YunxiNeural", "en-US-AriaNeural"}},
      {"zhuang is not Chinese", {{"za-CN-X", "za-CN"}, {"zh-TW-A", "zh-TW"}}, {"zh-TW-A", "za-CN-X"}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Voice> voices;
    for (const auto& [shortName, locale] : c.voices) voices.push_back(Voice{shortName, "", locale, "", "", ""});
    sortVoices(voices);
    EXPECT_EQ(shortNames(voices), c.sorted);
  }
}

TEST(VoiceList, BuiltInVoicesCarryTheirChineseNames) {
  const std::vector<Voice> expected = {
      {"zh-CN-XiaoxiaoNeural", "Female", "zh-CN", "Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)",
       "Xiaoxiao", "晓晓"},
      {"zh-CN-YunyangNeural", "Male", "zh-CN", "Microsoft Yunyang Online (Natural) - Chinese (Mainland)", "Yunyang",
       "云扬"},
  };
  EXPECT_EQ(builtInVoices(), expected);
  const Json json = Json::parse(voicesJson(builtInVoices()));
  EXPECT_EQ(json, Json::parse(R"json([
    {"ShortName":"zh-CN-XiaoxiaoNeural","DisplayName":"Xiaoxiao","LocalName":"晓晓","Gender":"Female",
     "Locale":"zh-CN","FriendlyName":"Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)"},
    {"ShortName":"zh-CN-YunyangNeural","DisplayName":"Yunyang","LocalName":"云扬","Gender":"Male",
     "Locale":"zh-CN","FriendlyName":"Microsoft Yunyang Online (Natural) - Chinese (Mainland)"}])json"));
}

TEST(VoiceList, AnswersThatAreNoListAreErrors) {
  const char* cases[] = {"", "not json", "{\"ShortName\":\"zh-CN-XiaoxiaoNeural\"}", "\"text\"", "42", "null",
                         "[]", "[1,\"x\",null,[]]", "[{\"ShortName\":\"\"},{\"ShortName\":7},{\"Locale\":\"zh-CN\"}]"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseVoiceList(text));
  }
}

TEST(VoiceList, EntriesAreCheckedOneByOne) {
  const std::string answer = R"json([
    {"ShortName":"en-US-JennyNeural","Gender":"Female","Locale":"en-US",
     "FriendlyName":"Microsoft Jenny Online (Natural) - English (United States)","VoiceTag":{"x":[1]}},
    {"Gender":"Male","Locale":"zh-CN","FriendlyName":"no short name"},
    {"ShortName":["zh-CN-YunxiNeural"],"Locale":"zh-CN"},
    "a text among the entries",
    {"ShortName":"zh-CN-YunyangNeural","Gender":1,"Locale":{"a":"b"},"FriendlyName":null},
    {"ShortName":"zh-CN-XiaoxiaoNeural","Gender":"Female","Locale":"zh-CN",
     "FriendlyName":"Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)","LocalName":"not from here"}
  ])json";
  Result<std::vector<Voice>> voices = parseVoiceList(answer);
  ASSERT_TRUE(voices) << voices.error().message;
  const std::vector<Voice> expected = {
      {"zh-CN-XiaoxiaoNeural", "Female", "zh-CN", "Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)",
       "Xiaoxiao", "晓晓"},
      // Fields of the wrong type are empty; the voice still sorts with zh-CN by its short name.
      {"zh-CN-YunyangNeural", "", "", "", "Yunyang", "云扬"},
      {"en-US-JennyNeural", "Female", "en-US", "Microsoft Jenny Online (Natural) - English (United States)",
       "Jenny", ""},
  };
  EXPECT_EQ(voices.value(), expected);
  const Json json = Json::parse(voicesJson(voices.value()));
  ASSERT_EQ(json.size(), 3u);
  EXPECT_FALSE(json[2].contains("LocalName"));
  for (const Json& entry : json)
    for (const auto& [key, value] : entry.items()) EXPECT_TRUE(value.is_string()) << key;
}

TEST(VoiceList, AtMostTheLimitOfEntries) {
  Json list = Json::array();
  for (size_t i = 0; i < kMaxVoices + 10; ++i)
    list.push_back({{"ShortName", "en-US-V" + std::to_string(100000 + i) + "Neural"}, {"Locale", "en-US"}});
  Result<std::vector<Voice>> voices = parseVoiceList(list.dump());
  ASSERT_TRUE(voices);
  ASSERT_EQ(voices.value().size(), kMaxVoices);
  EXPECT_EQ(voices.value().back().shortName, "en-US-V" + std::to_string(100000 + kMaxVoices - 1) + "Neural");
}

struct UrlCase {
  const char* speechUrl;
  const char* listUrl;  // nullptr: an error
};

TEST(VoiceList, TheListLivesOnTheSpeechHost) {
  const UrlCase cases[] = {
      {kSpeechUrl, "https://speech.platform.bing.com/consumer/speech/synthesize/readaloud/voices/list"},
      {"wss://127.0.0.1:4431/consumer/speech/synthesize/readaloud/edge/v1?x=1",
       "https://127.0.0.1:4431/consumer/speech/synthesize/readaloud/voices/list"},
      {"wss://[::1]:99", "https://[::1]:99/consumer/speech/synthesize/readaloud/voices/list"},
      {"https://example.test/any", "https://example.test/consumer/speech/synthesize/readaloud/voices/list"},
      {"ws://127.0.0.1/plain", nullptr},
      {"http://example.test/", nullptr},
      {"wss:///path", nullptr},
      {"", nullptr},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.speechUrl);
    Result<std::string> url = voiceListBaseUrl(c.speechUrl);
    if (c.listUrl == nullptr) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(url.value(), c.listUrl);
    }
  }
}

}  // namespace
}  // namespace ovantra::tts
