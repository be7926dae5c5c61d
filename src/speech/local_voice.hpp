#pragma once
// The local voice: this machine's own text-to-speech, for when the online service cannot speak
// (and for the streamer who picks it). Linux: espeak-ng, run as a program of its own, with the
// text on its standard input (never on its command line, so that a comment like "-w out.wav"
// stays text); it is not linked in. Windows: the system's voices through SAPI (ISpVoice speaking
// into a WAV stream in memory), a Chinese voice when one is installed.
// Every clip is WAV (RIFF, 16-bit PCM, mono) with its sizes filled in.
//
// Threads: every call is safe from any thread; each speak() is independent of the others.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "tts/prosody.hpp"

namespace ovantra::speech {

// The voice list's entry for the local voice: its name (what the settings keep as "voice") and
// what the page shows.
inline constexpr const char* kLocalVoiceName = "local";
inline constexpr const char* kLocalVoiceLabel = "本地语音";

struct LocalVoiceOptions {
  // Linux: the espeak-ng program (found on PATH when it has no slash); tests point it elsewhere.
  // Windows: not used.
  std::string program = "espeak-ng";
};

class LocalVoice {
 public:
  explicit LocalVoice(LocalVoiceOptions options = {});
  ~LocalVoice();
  LocalVoice(const LocalVoice&) = delete;
  LocalVoice& operator=(const LocalVoice&) = delete;

  // Whether this machine can speak locally: nothing, or why not, in words for the page
  // ("本地语音未安装 (…)"). Found out at the first call and remembered.
  Status available();

  // The voice it speaks with (espeak-ng's voice name, SAPI's voice description); empty while
  // unavailable.
  std::string voiceName();

  // The WAV clip of `text`. Empty text (or text with nothing to say) is an Invalid error. Gives
  // up by `deadline`, and at once on a stop request (Cancelled); never hangs.
  Result<std::string> speak(const std::string& text, const tts::Prosody& prosody,
                            std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  struct System;

 private:
  LocalVoiceOptions options;
  std::unique_ptr<System> system;
};

}  // namespace ovantra::speech
