#include "app/prosody_settings.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

using Json = nlohmann::json;

void readBounded(const Json& settings, const char* key, int low, int high, int& into) {
  auto found = settings.find(key);
  if (found == settings.end() || found->is_null()) return;
  if (!found->is_number() || !std::isfinite(found->get<double>())) {
    log::line(std::string("settings: \"") + key + "\" is not a number; left out");
    return;
  }
  const double value = std::round(found->get<double>());
  if (value < low || value > high) {
    log::line(std::string("settings: \"") + key + "\" is outside " + std::to_string(low) + ".." +
              std::to_string(high) + "; taken as " + std::to_string(value < low ? low : high));
    into = value < low ? low : high;
    return;
  }
  into = static_cast<int>(value);
}

}  // namespace

tts::Prosody decodeProsody(std::string_view json) {
  tts::Prosody prosody;
  Json settings = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return prosody;
  readBounded(settings, "voiceRate", tts::Prosody::kRateMin, tts::Prosody::kRateMax, prosody.ratePercent);
  readBounded(settings, "voicePitch", tts::Prosody::kPitchMin, tts::Prosody::kPitchMax, prosody.pitchHertz);
  readBounded(settings, "voiceVolume", tts::Prosody::kVolumeMin, tts::Prosody::kVolumeMax, prosody.volumePercent);
  return prosody;
}

}  // namespace ovantra::app
