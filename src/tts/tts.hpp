#pragma once
// What the rest of the program needs to know about speech: where the service is, the audio
// format asked of it, and the name of the file that holds the latest utterance.

#include <string>

#include "base/settings.hpp"

namespace ovantra::tts {

inline constexpr const char* kAudioFileName = "a.mp3";
inline constexpr const char* kOutputFormat = "webm-24khz-16bit-mono-opus";

struct SpeechSettings {
  std::string url = kSpeechUrl;
  std::string clientToken = kSpeechClientToken;
  std::string extraCaFile;  // trusted in addition to the system store; empty: none
};

SpeechSettings speechSettingsFrom(const Endpoints& endpoints);

}  // namespace ovantra::tts
