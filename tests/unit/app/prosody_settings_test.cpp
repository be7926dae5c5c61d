// The voice's manner as the settings object states it: the keys, their bounds, and what a value
// that does not fit costs.

#include "app/prosody_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

struct ProsodyCase {
  const char* name;
  const char* settings;
  tts::Prosody expected;
  bool logged;  // a line says what was clamped or left out
};

TEST(ProsodySettingsTest, KeysBoundsAndBadValues) {
  const std::vector<ProsodyCase> table = {
      {"no keys: the voice's own manner", R"({"roomId":"1"})", {}, false},
      {"not JSON", "{", {}, false},
      {"not an object", "[1]", {}, false},
      {"all three", R"({"voiceRate":20,"voicePitch":-5,"voiceVolume":10})", {20, -5, 10}, false},
      {"zeros", R"({"voiceRate":0,"voicePitch":0,"voiceVolume":0})", {}, false},
      {"null is absent", R"({"voiceRate":null,"voicePitch":3})", {0, 3, 0}, false},
      {"the bounds themselves", R"({"voiceRate":100,"voicePitch":-50,"voiceVolume":50})", {100, -50, 50}, false},
      {"the lower bounds", R"({"voiceRate":-50,"voicePitch":50,"voiceVolume":-50})", {-50, 50, -50}, false},
      {"fractions are rounded", R"({"voiceRate":12.6,"voicePitch":-2.4})", {13, -2, 0}, false},
      {"rate above", R"({"voiceRate":250})", {100, 0, 0}, true},
      {"rate below", R"({"voiceRate":-80})", {-50, 0, 0}, true},
      {"pitch above", R"({"voicePitch":51})", {0, 50, 0}, true},
      {"volume below", R"({"voiceVolume":-1e300})", {0, 0, -50}, true},
      {"huge", R"({"voiceRate":1e308})", {100, 0, 0}, true},
      {"a text is left out", R"({"voiceRate":"20","voicePitch":4})", {0, 4, 0}, true},
      {"a boolean is left out", R"({"voiceVolume":true})", {}, true},
      {"an array is left out", R"({"voicePitch":[1]})", {}, true},
  };
  for (const ProsodyCase& c : table) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    EXPECT_EQ(decodeProsody(c.settings), c.expected);
    const std::string lines = capture.err();
    EXPECT_EQ(lines.find("settings: \"voice") != std::string::npos, c.logged) << lines;
  }
}

}  // namespace
}  // namespace ovantra::app
