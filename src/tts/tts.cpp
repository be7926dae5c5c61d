#include "tts/tts.hpp"

namespace ovantra::tts {

SpeechSettings speechSettingsFrom(const Endpoints& endpoints) {
  SpeechSettings settings;
  settings.url = endpoints.speechUrl;
  settings.clientToken = endpoints.speechClientToken;
  settings.extraCaFile = endpoints.extraCaFile;
  return settings;
}

}  // namespace ovantra::tts
