#pragma once
// Speech for a stream of utterances: one turn per connection (the service is known to stall a
// second turn on one socket), with the next connection opened ahead of time while the caller
// says more is waiting, so that its TCP, TLS and upgrade are off the next turn's path.
//
// A session belongs to one thread (the speech worker): none of its calls may overlap. The
// connection opened ahead is opened on a helper thread of the session's own, which is joined
// before the session is gone.

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "tts/speech_client.hpp"

namespace ovantra::tts {

class SpeechSession {
 public:
  explicit SpeechSession(SpeechClientOptions options = {});
  ~SpeechSession();
  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;

  // A connection opened ahead of time is used for a turn only this long after it was opened;
  // the service closes idle sockets after a while, and an old one is not worth the risk.
  static constexpr std::chrono::seconds kSpareConnectionLifetime{20};

  // Speaks `ssml` as one turn and returns its audio (see SpeechClient::requestAudio). Uses the
  // connection opened ahead when there is one, else opens one itself (a failed opening is not
  // reported: the request then opens exactly one more). With `openNext`, the next turn's
  // connection is opened meanwhile. A connection opened ahead that fails before the service
  // said a word (it closed the idle socket) is replaced by a new one, once. A stop request ends
  // the turn (and the opening ahead) at once with a Cancelled error.
  // `firstAudioBy` as SpeechClient::requestAudio takes it.
  Result<std::string> synthesize(
      const std::string& ssml, const std::string& outputFormat, std::chrono::steady_clock::time_point deadline,
      bool openNext, std::stop_token stop = {},
      std::chrono::steady_clock::time_point firstAudioBy = std::chrono::steady_clock::time_point::max());

  // How many turns ran on a connection opened ahead of time (for tests and benchmarks).
  int turnsOnSpareConnections() const { return spareTurns; }

 private:
  struct Spare {
    std::unique_ptr<SpeechClient> client;  // connected, or holding no connection after a failure
    std::chrono::steady_clock::time_point openedAt;
  };

  std::unique_ptr<SpeechClient> takeSpare();
  void openSpare(std::stop_token stop);

  SpeechClientOptions options;
  std::future<Spare> spare;  // the next turn's connection, being opened or ready
  int spareTurns = 0;
};

}  // namespace ovantra::tts
