// The settings object decoded once under one rule set: keys in any case, the later key winning,
// the form's strict types beside the other keys' lenient ones; and the voice's manner, its bounds
// and what a value that does not fit costs.

#include "app/page_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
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
    EXPECT_EQ(decodePageSettings(c.settings).prosody, c.expected);
    const std::string lines = capture.err();
    EXPECT_EQ(lines.find("settings: \"voice") != std::string::npos, c.logged) << lines;
  }
}

// Every key is matched without regard to case, as the form's keys always were: a page or a hand-
// edited file that writes "SpeakChat" means what "speakChat" means.
TEST(PageSettingsTest, EveryKeyIsMatchedWithoutRegardToCase) {
  log::Capture quiet;
  const PageSettings settings = decodePageSettings(
      R"({"ROOMID":"5","SpeakChat":false,"BLOCKEDWORDS":["x"],"minGIFTcombo":3,"VoiceRate":20,)"
      R"("PAGEPORT":50000,"AutoReconnect":false,"MaxReplyAgeSeconds":2})");
  ASSERT_TRUE(settings.form.ok()) << settings.form.error().message;
  EXPECT_EQ(settings.form.value().roomId, "5");
  EXPECT_EQ(settings.form.value().autoReconnect, false);
  EXPECT_FALSE(settings.filter.speakChat);
  EXPECT_EQ(settings.filter.blockedWords, std::vector<std::string>{"x"});
  EXPECT_EQ(settings.filter.minGiftCombo, 3u);
  EXPECT_EQ(settings.filter.maxReplyAge, std::chrono::milliseconds(2000));
  EXPECT_EQ(settings.prosody.ratePercent, 20);
  EXPECT_EQ(settings.pagePort, 50000);
}

// No log line when `logged` is empty, else exactly one line, holding `logged`.
void expectLogged(const std::string& lines, const char* logged) {
  if (std::string(logged).empty()) {
    EXPECT_EQ(lines, "");
    return;
  }
  EXPECT_NE(lines.find(logged), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

struct RuleCase {
  const char* name;
  const char* text;
  bool formOk;
  bool speakChat;
  std::optional<int> pagePort;
  const char* logged;  // a part of the one log line, or "" for none
};

// The form's keys are strict (a wrong type fails Connect), every other key is lenient (a wrong type
// costs that key alone, with one line); among keys naming one setting, the later wins.
TEST(PageSettingsTest, OneRuleSetForTheWholeObject) {
  const std::vector<RuleCase> table = {
      {"the later of two spellings wins", R"({"speakChat":false,"SPEAKCHAT":true})", true, true, {}, ""},
      {"and the other way round", R"({"SPEAKCHAT":true,"speakChat":false})", true, false, {}, ""},
      {"a form key of another type fails the form only", R"({"roomId":5,"speakChat":false})", false, false, {}, ""},
      {"another key of another type is left out", R"({"roomId":"5","speakChat":"no"})", true, true, {},
       "\"speakChat\" is not a boolean"},
      {"a port in range", R"({"pagePort":1024})", true, true, 1024, ""},
      {"a port below 1024", R"({"pagePort":80})", true, true, {}, "\"pagePort\" is not a port"},
      {"a port as text", R"({"pagePort":"50000"})", true, true, {}, "\"pagePort\" is not a port"},
      {"null is absent", R"({"pagePort":null,"speakChat":null})", true, true, {}, ""},
      {"not JSON: the form fails, the rest is default", "{", false, true, {}, ""},
      {"null: an empty form", "null", true, true, {}, ""},
  };
  for (const RuleCase& c : table) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const PageSettings settings = decodePageSettings(c.text);
    EXPECT_EQ(settings.form.ok(), c.formOk);
    EXPECT_EQ(settings.filter.speakChat, c.speakChat);
    EXPECT_EQ(settings.pagePort, c.pagePort);
    expectLogged(capture.err(), c.logged);
  }
}

// "localFallback" is a lenient switch, on unless the settings turn it off.
TEST(PageSettingsTest, TheLocalVoiceStandsInUnlessTurnedOff) {
  const std::vector<std::tuple<const char*, bool, const char*>> table = {
      {"{}", true, ""},
      {R"({"localFallback":false})", false, ""},
      {R"({"LOCALFALLBACK":false})", false, ""},
      {R"({"localFallback":null})", true, ""},
      {R"({"localFallback":"no"})", true, "\"localFallback\" is not a boolean"},
  };
  for (const auto& [text, on, logged] : table) {
    SCOPED_TRACE(text);
    log::Capture capture;
    EXPECT_EQ(decodePageSettings(text).localFallback, on);
    expectLogged(capture.err(), logged);
  }
}

struct WindowCase {
  const char* name;
  const char* text;
  std::optional<int> width, height, x, y;
  const char* logged;  // a part of the one log line, or "" for none
};

// The window's size and place are lenient keys like the others: a value that is not a whole number
// in range costs that key alone, with one line, and the program opens the window as it would
// without it.
TEST(PageSettingsTest, TheWindowsSizeAndPlace) {
  const std::vector<WindowCase> table = {
      {"all four", R"({"windowWidth":1100,"windowHeight":750,"windowX":40,"windowY":30})", 1100, 750, 40, 30, ""},
      {"none", R"({"roomId":"1"})", {}, {}, {}, {}, ""},
      {"left of the first screen", R"({"windowX":-1200,"windowY":0})", {}, {}, -1200, 0, ""},
      {"in any case", R"({"WINDOWWIDTH":900,"windowheight":650})", 900, 650, {}, {}, ""},
      {"a size as text", R"({"windowWidth":"1000","windowHeight":700})", {}, 700, {}, {},
       "\"windowWidth\" is not a whole number from 1 to 32767"},
      {"a fraction", R"({"windowWidth":1000,"windowHeight":700.5})", 1000, {}, {}, {},
       "\"windowHeight\" is not a whole number from 1 to 32767"},
      {"no size", R"({"windowWidth":0})", {}, {}, {}, {}, "\"windowWidth\" is not a whole number from 1 to 32767"},
      {"beyond X11's range", R"({"windowX":40000})", {}, {}, {}, {},
       "\"windowX\" is not a whole number from -32768 to 32767"},
      {"a place as a boolean", R"({"windowY":true})", {}, {}, {}, {},
       "\"windowY\" is not a whole number from -32768 to 32767"},
      {"null is absent", R"({"windowWidth":null})", {}, {}, {}, {}, ""},
  };
  for (const WindowCase& c : table) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const PageSettings settings = decodePageSettings(c.text);
    EXPECT_TRUE(settings.form.ok());
    EXPECT_EQ(settings.window.width, c.width);
    EXPECT_EQ(settings.window.height, c.height);
    EXPECT_EQ(settings.window.x, c.x);
    EXPECT_EQ(settings.window.y, c.y);
    expectLogged(capture.err(), c.logged);
  }
}

struct SpeakableCase {
  const char* name;
  const char* text;
  SpeakableRules expected;
  const char* logged;  // a part of the one log line, or "" for none
};

// "speakableText" is one lenient key whose members are lenient each: a member of the wrong type,
// or a length out of bounds, keeps that member's default with one line.
TEST(PageSettingsTest, HowTheViewersValuesAreRead) {
  const SpeakableRules defaults;
  const std::vector<SpeakableCase> table = {
      {"absent: all on, 50", R"({"roomId":"1"})", defaults, ""},
      {"all given", R"({"speakableText":{"links":false,"emoticons":false,"repeats":false,"digits":false,)"
       R"("nicknames":false,"maxCommentChars":0}})", SpeakableRules::none(), ""},
      {"some given, in any case", R"({"SpeakableText":{"DIGITS":false,"maxcommentchars":120}})",
       {true, true, true, false, true, 120}, ""},
      {"the later of two spellings wins", R"({"speakableText":{"links":false,"Links":true,"emoticons":false}})",
       {true, false, true, true, true, 50}, ""},
      {"the largest length", R"({"speakableText":{"maxCommentChars":500}})", {true, true, true, true, true, 500}, ""},
      {"a length too large", R"({"speakableText":{"maxCommentChars":501,"repeats":false}})",
       {true, true, false, true, true, 50}, "\"speakableText.maxCommentChars\" is not a whole number from 0 to 500"},
      {"a negative length", R"({"speakableText":{"maxCommentChars":-1}})", defaults,
       "\"speakableText.maxCommentChars\" is not a whole number"},
      {"a fractional length", R"({"speakableText":{"maxCommentChars":20.5}})", defaults,
       "\"speakableText.maxCommentChars\" is not a whole number"},
      {"a switch as text", R"({"speakableText":{"links":"no","digits":false}})",
       {true, true, true, false, true, 50}, "\"speakableText.links\" is not a boolean"},
      {"not an object", R"({"speakableText":true})", defaults, "\"speakableText\" is not an object"},
      {"null members and null itself are absent", R"({"speakableText":{"links":null}})", defaults, ""},
      {"null", R"({"speakableText":null})", defaults, ""},
  };
  for (const SpeakableCase& c : table) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const PageSettings settings = decodePageSettings(c.text);
    EXPECT_EQ(settings.speakable, c.expected);
    expectLogged(capture.err(), c.logged);
  }
}

}  // namespace
}  // namespace ovantra::app
