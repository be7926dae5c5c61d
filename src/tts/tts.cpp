#include "tts/tts.hpp"

#include <exception>

#include "log/log.hpp"
#include "tts/audio_file.hpp"
#include "tts/speech_client.hpp"
#include "tts/ssml.hpp"

namespace ovantra::tts {

SpeechSettings speechSettingsFrom(const Endpoints& endpoints) {
  SpeechSettings settings;
  settings.url = endpoints.speechUrl;
  settings.clientToken = endpoints.speechClientToken;
  settings.extraCaFile = endpoints.extraCaFile;
  return settings;
}

void ReadMsg(const std::string& text, const std::string& voice, const SpeechSettings& settings) {
  if (text.empty()) return;
  try {
    const std::string document = ssmlDocument(text, voice);
    SpeechClientOptions options;
    options.url = settings.url;
    options.clientToken = settings.clientToken;
    options.extraCaFile = settings.extraCaFile;
    SpeechClient client(std::move(options));
    // A failed opening needs no report of its own: the request below finds no connection,
    // opens one more itself, and reports that second failure if there is one.
    (void)client.openConnection();
    Result<std::string> audio = client.requestAudio(document, kOutputFormat);
    if (!audio) {
      log::console(audio.error().message);
      return;
    }
    // A file we cannot write is not reported: the caller announces the file either way.
    (void)writeAudioFile(audio.value(), kAudioFileName);
  } catch (const std::exception& failure) {
    // Callers are background tasks and page calls that must not see exceptions.
    log::console(std::string("speech service: ") + failure.what());
  }
}

}  // namespace ovantra::tts
