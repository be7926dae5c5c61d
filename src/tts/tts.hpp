#pragma once
// Speech synthesis: one text in, the whole utterance stored in ./a.mp3 (WebM/Opus audio).
// ReadMsg may be called from several threads at once; each call has its own client and
// connection, and the file is replaced whole by one call at a time.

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

// Speaks `text` with `voice` into a.mp3 in the working directory. Empty text: nothing at all.
// On a service error prints the error's text as one console line and leaves the file as it was.
void ReadMsg(const std::string& text, const std::string& voice, const SpeechSettings& settings = {});

}  // namespace ovantra::tts
