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
  return [session](const SynthesisRequest& request) -> Result<std::string> {
    return session->synthesize(tts::ssmlDocument(request.text, request.voice), tts::kOutputFormat, request.deadline,
                               request.moreWaiting);
  };
}

}  // namespace ovantra::speech
