#pragma once
// A client of the read-aloud speech service: opens a WebSocket over TLS to the service (through
// the environment's proxy, if any) and asks it for the audio of one SSML document at a time.
// A client belongs to the thread that uses it: none of its calls may overlap; a stop request
// (from any thread) ends the call under way at once with a Cancelled error. Different
// clients on different threads are independent; all they share is the clock correction learned
// from the service (see sec_ms_gec.hpp) and the process's TLS context (see net/tls.hpp).

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "base/settings.hpp"

namespace ovantra::tts {

struct SpeechClientOptions {
  std::string url = kSpeechUrl;
  std::string clientToken = kSpeechClientToken;
  std::string extraCaFile;  // trusted in addition to the system store; empty: none
  // Resolving, connecting, the proxy's tunnel and both handshakes together, per connection.
  std::chrono::milliseconds openTimeout{3000};
  // Each message sent, and the closing handshake.
  std::chrono::milliseconds sendTimeout{2000};
  // From the first message sent to the end of the turn: a service that stops answering
  // half-way cannot hold the caller longer than this.
  std::chrono::milliseconds audioTimeout{10000};
};

class SpeechClient {
 public:
  explicit SpeechClient(SpeechClientOptions options = {});
  ~SpeechClient();
  SpeechClient(const SpeechClient&) = delete;
  SpeechClient& operator=(const SpeechClient&) = delete;

  // Opens a new connection, dropping the one the client held. A refusal with HTTP 403 is
  // taken as a sign of a wrong clock: the clock is corrected from the answer's Date header and
  // the opening is tried once more. When that is refused too, the token of the other scheme
  // is tried once; a scheme accepted that way is used first from then on, in the whole process,
  // and the change is logged.
  Status openConnection(std::stop_token stop = {});

  // Whether the client holds a connection that has not served a turn yet.
  bool connected() const;

  // Sends the output format and the document, waits until the service ends the turn, and
  // returns all the audio at once. Opens a connection first when the client holds none. A
  // connection that fails or closes before the end of the turn is an error and the audio
  // received so far is dropped; so is a turn that has not ended by the audio time limit or by
  // `deadline`, whichever comes first, and a turn whose first audio has not come by
  // `firstAudioBy`. The connection is closed once the turn has ended.
  Result<std::string> requestAudio(
      const std::string& ssml, const std::string& outputFormat,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      std::stop_token stop = {},
      std::chrono::steady_clock::time_point firstAudioBy = std::chrono::steady_clock::time_point::max());

  // Whether the last request got any message from the service. A connection opened ahead of
  // time may have been closed by the service while it waited; a request that failed without a
  // word from the service is then worth repeating on a new one.
  bool heardFromService() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace ovantra::tts
