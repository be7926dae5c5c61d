#include "tts/speech_session.hpp"

namespace ovantra::tts {

SpeechSession::SpeechSession(SpeechClientOptions options) : options(std::move(options)) {}

// The future of std::async waits for the helper thread: an opening in progress ends within its
// time limits.
SpeechSession::~SpeechSession() = default;

void SpeechSession::openSpare(std::stop_token stop) {
  spare = std::async(std::launch::async, [options = options, stop = std::move(stop)] {
    Spare opened{std::make_unique<SpeechClient>(options), {}};
    // A failure leaves the client without a connection; the turn then opens its own.
    (void)opened.client->openConnection(stop);
    opened.openedAt = std::chrono::steady_clock::now();
    return opened;
  });
}

std::unique_ptr<SpeechClient> SpeechSession::takeSpare() {
  if (!spare.valid()) return nullptr;
  // Still opening: it started before this turn was asked for, so waiting for it is never
  // slower than starting anew.
  Spare ready = spare.get();
  if (!ready.client->connected()) return nullptr;
  if (std::chrono::steady_clock::now() - ready.openedAt > kSpareConnectionLifetime) return nullptr;
  return std::move(ready.client);
}

Result<std::string> SpeechSession::synthesize(const std::string& ssml, const std::string& outputFormat,
                                              std::chrono::steady_clock::time_point deadline, bool openNext,
                                              std::stop_token stop,
                                              std::chrono::steady_clock::time_point firstAudioBy) {
  std::unique_ptr<SpeechClient> client = takeSpare();
  const bool onSpare = client != nullptr;
  if (!client) {
    client = std::make_unique<SpeechClient>(options);
    // A failed opening is not reported: the request opens once more itself, and its failure is
    // the one the caller sees.
    (void)client->openConnection(stop);
  }
  // This turn's connection first: the next one is opened while this turn waits for its audio.
  if (openNext && !stop.stop_requested()) openSpare(stop);
  Result<std::string> audio = client->requestAudio(ssml, outputFormat, deadline, stop, firstAudioBy);
  if (onSpare) {
    if (audio || client->heardFromService() || std::chrono::steady_clock::now() >= deadline ||
        stop.stop_requested()) {
      ++spareTurns;
      return audio;
    }
    // The spare connection died while it waited: this turn gets a connection of its own.
    client = std::make_unique<SpeechClient>(options);
    audio = client->requestAudio(ssml, outputFormat, deadline, stop, firstAudioBy);
  }
  return audio;
}

}  // namespace ovantra::tts
