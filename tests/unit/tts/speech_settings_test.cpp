#include <gtest/gtest.h>

#include "tts/tts.hpp"

namespace ovantra::tts {
namespace {

TEST(SpeechSettings, FromEndpoints) {
  Endpoints endpoints;
  endpoints.speechUrl = "wss://example.test/x";
  endpoints.speechClientToken = "T";
  endpoints.extraCaFile = "/ca.pem";
  SpeechSettings settings = speechSettingsFrom(endpoints);
  EXPECT_EQ(settings.url, "wss://example.test/x");
  EXPECT_EQ(settings.clientToken, "T");
  EXPECT_EQ(settings.extraCaFile, "/ca.pem");
}

TEST(SpeechSettings, DefaultsAreTheRealService) {
  SpeechSettings defaults;
  EXPECT_EQ(defaults.url, "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
  EXPECT_EQ(defaults.clientToken, "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
  EXPECT_EQ(defaults.extraCaFile, "");
}

}  // namespace
}  // namespace ovantra::tts
