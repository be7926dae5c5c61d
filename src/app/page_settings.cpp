#include "app/page_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config_json.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

// Ordered, so that "the later key wins" also holds between keys that differ only in case.
using Json = nlohmann::ordered_json;

enum class Key {
  SpeakChat,
  SpeakGift,
  SpeakLike,
  SpeakEntry,
  BlockedWords,
  BlockedUsers,
  MinGiftCombo,
  MaxReplyAgeSeconds,
  VoiceRate,
  VoicePitch,
  VoiceVolume,
  PagePort,
  WindowWidth,
  WindowHeight,
  WindowX,
  WindowY,
  SpeakableText,
  LocalFallback,
  Count
};

constexpr std::array<std::string_view, static_cast<size_t>(Key::Count)> kKeyNames{
    "speakChat",    "speakGift",          "speakLike", "speakEntry", "blockedWords", "blockedUsers",
    "minGiftCombo", "maxReplyAgeSeconds", "voiceRate", "voicePitch", "voiceVolume",  "pagePort",
    "windowWidth",  "windowHeight",       "windowX",   "windowY",    "speakableText", "localFallback"};

// The value each key got last; null where the settings do not name it.
using Values = std::array<const Json*, static_cast<size_t>(Key::Count)>;

void leftOut(Key key, const char* wanted) {
  log::line(std::string("settings: \"") + std::string(kKeyNames[static_cast<size_t>(key)]) + "\" is not " + wanted +
            "; left out");
}

const Json* present(const Values& values, Key key) {
  const Json* value = values[static_cast<size_t>(key)];
  return value == nullptr || value->is_null() ? nullptr : value;
}

void readSwitch(const Values& values, Key key, bool& into) {
  const Json* value = present(values, key);
  if (!value) return;
  if (!value->is_boolean()) return leftOut(key, "a boolean");
  into = value->get<bool>();
}

// Texts of an array; empty entries (a blank line in the page's list) match nothing and go.
void readTexts(const Values& values, Key key, std::vector<std::string>& into) {
  const Json* value = present(values, key);
  if (!value) return;
  if (!value->is_array()) return leftOut(key, "an array of texts");
  std::vector<std::string> texts;
  for (const Json& item : *value) {
    if (!item.is_string()) return leftOut(key, "an array of texts");
    std::string text = item.get<std::string>();
    if (!text.empty()) texts.push_back(std::move(text));
  }
  into = std::move(texts);
}

std::optional<double> readNumber(const Values& values, Key key) {
  const Json* value = present(values, key);
  if (!value) return std::nullopt;
  if (!value->is_number() || !std::isfinite(value->get<double>()) || value->get<double>() < 0) {
    leftOut(key, "a number of zero or more");
    return std::nullopt;
  }
  return value->get<double>();
}

void readBounded(const Values& values, Key key, int low, int high, int& into) {
  const Json* value = present(values, key);
  if (!value) return;
  if (!value->is_number() || !std::isfinite(value->get<double>())) return leftOut(key, "a number");
  const double rounded = std::round(value->get<double>());
  if (rounded < low || rounded > high) {
    into = rounded < low ? low : high;
    log::line(std::string("settings: \"") + std::string(kKeyNames[static_cast<size_t>(key)]) + "\" is outside " +
              std::to_string(low) + ".." + std::to_string(high) + "; taken as " + std::to_string(into));
    return;
  }
  into = static_cast<int>(rounded);
}

std::optional<int> readPort(const Values& values) {
  const Json* value = present(values, Key::PagePort);
  if (!value) return std::nullopt;
  if (!value->is_number_integer() || value->get<long long>() < 1024 || value->get<long long>() > 65535) {
    log::line("page: \"pagePort\" is not a port from 1024 to 65535; left out");
    return std::nullopt;
  }
  return static_cast<int>(value->get<long long>());
}

// A whole number within low..high, or nothing (with one log line when the value is not one).
std::optional<int> readWhole(const Values& values, Key key, int low, int high) {
  const Json* value = present(values, key);
  if (!value) return std::nullopt;
  if (!value->is_number_integer() || value->get<long long>() < low || value->get<long long>() > high) {
    leftOut(key, ("a whole number from " + std::to_string(low) + " to " + std::to_string(high)).c_str());
    return std::nullopt;
  }
  return static_cast<int>(value->get<long long>());
}

// "speakableText": an object of switches and a number, each name matched as the top-level keys
// are; what is absent or of the wrong type keeps its default (the latter with a log line).
SpeakableRules readSpeakable(const Values& values) {
  SpeakableRules rules;
  const Json* value = present(values, Key::SpeakableText);
  if (!value) return rules;
  if (!value->is_object()) {
    leftOut(Key::SpeakableText, "an object");
    return rules;
  }
  struct Switch {
    std::string_view name;
    bool& into;
  };
  const std::array<Switch, 5> switches{{{"links", rules.links},
                                        {"emoticons", rules.emoticons},
                                        {"repeats", rules.repeats},
                                        {"digits", rules.digits},
                                        {"nicknames", rules.nicknames}}};
  auto refuse = [](std::string_view name, const std::string& wanted) {
    log::line("settings: \"speakableText." + std::string(name) + "\" is not " + wanted + "; left out");
  };
  for (const auto& [name, item] : value->items()) {
    if (item.is_null()) continue;
    for (const Switch& entry : switches) {
      if (!keyFoldEquals(name, entry.name)) continue;
      if (item.is_boolean()) {
        entry.into = item.get<bool>();
      } else {
        refuse(entry.name, "a boolean");
      }
    }
    if (keyFoldEquals(name, "maxCommentChars")) {
      if (item.is_number_integer() && item.get<long long>() >= 0 && item.get<long long>() <= kMaxMaxCommentChars) {
        rules.maxCommentChars = static_cast<int>(item.get<long long>());
      } else {
        refuse("maxCommentChars", "a whole number from 0 to " + std::to_string(kMaxMaxCommentChars));
        rules.maxCommentChars = kDefaultMaxCommentChars;
      }
    }
  }
  return rules;
}

}  // namespace

PageSettings decodePageSettings(std::string_view text) {
  PageSettings settings;
  settings.form = decodeRoomTtsConfig(text);

  const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return settings;
  Values values{};
  for (const auto& [name, value] : object.items()) {
    for (size_t i = 0; i < kKeyNames.size(); ++i) {
      if (keyFoldEquals(name, kKeyNames[i])) values[i] = &value;
    }
  }

  ReplyFilter& filter = settings.filter;
  readSwitch(values, Key::SpeakChat, filter.speakChat);
  readSwitch(values, Key::SpeakGift, filter.speakGift);
  readSwitch(values, Key::SpeakLike, filter.speakLike);
  readSwitch(values, Key::SpeakEntry, filter.speakEntry);
  readTexts(values, Key::BlockedWords, filter.blockedWords);
  readTexts(values, Key::BlockedUsers, filter.blockedUsers);
  if (auto combo = readNumber(values, Key::MinGiftCombo)) {
    filter.minGiftCombo = static_cast<std::uint64_t>(std::min(*combo, 1e15));
  }
  if (auto age = readNumber(values, Key::MaxReplyAgeSeconds)) {
    // An hour is more than any queue holds a reply; larger values mean the same.
    filter.maxReplyAge = std::chrono::milliseconds(static_cast<long long>(std::min(*age, 3600.0) * 1000));
  }

  tts::Prosody& prosody = settings.prosody;
  readBounded(values, Key::VoiceRate, tts::Prosody::kRateMin, tts::Prosody::kRateMax, prosody.ratePercent);
  readBounded(values, Key::VoicePitch, tts::Prosody::kPitchMin, tts::Prosody::kPitchMax, prosody.pitchHertz);
  readBounded(values, Key::VoiceVolume, tts::Prosody::kVolumeMin, tts::Prosody::kVolumeMax, prosody.volumePercent);

  settings.pagePort = readPort(values);

  // X11 keeps sizes and places in 16 bits.
  WindowPlace& window = settings.window;
  window.width = readWhole(values, Key::WindowWidth, 1, 32767);
  window.height = readWhole(values, Key::WindowHeight, 1, 32767);
  window.x = readWhole(values, Key::WindowX, -32768, 32767);
  window.y = readWhole(values, Key::WindowY, -32768, 32767);

  settings.speakable = readSpeakable(values);
  readSwitch(values, Key::LocalFallback, settings.localFallback);
  return settings;
}

}  // namespace ovantra::app
