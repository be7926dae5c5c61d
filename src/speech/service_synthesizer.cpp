#include "speech/service_synthesizer.hpp"

#include <memory>

#include "tts/speech_session.hpp"
#include "tts/ssml.hpp"

namespace ovantra::speech {

Synthesizer serviceSynthesizer(const tts::SpeechSettings& settings) {
  tts::SpeechClientOptions options;
  options.url = settings.url;
  options.clientToken = settings.clientToken;
  options.extraCaFile = settings.extraCaFile;
  auto session = std::make_shared<tts::SpeechSession>(std::move(options));
  // Every turn opens the next turn's connection while it runs, also when nothing else waits yet:
  // in a room that talks, the next reply nearly always comes while that connection is still
  // fresh (see SpeechSession::kSpareConnectionLifetime), and it then starts without a handshake.
  // At the end of a burst one connection goes unused.
  return [session](const SynthesisRequest& request) -> Result<std::string> {
    return session->synthesize(tts::ssmlDocument(request.text, request.voice, request.prosody), tts::kOutputFormat, request.deadline,
                               /*openNext=*/true, request.stop, request.firstAudioBy);
  };
}

}  // namespace ovantra::speech
