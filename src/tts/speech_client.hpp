#pragma once
// A client of the read-aloud speech service: opens a WebSocket over TLS to the service (through
// the environment's proxy, if any) and asks it for the audio of one SSML document at a time.
// A client belongs to the thread that uses it: none of its calls may overlap. Different
// clients on different threads are independent; all they share is the clock correction learned
// from the service (see sec_ms_gec.hpp) and the process's TLS context (see net/tls.hpp).

#include <chrono>
#include <memory>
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
};

class SpeechClient {
 public:
  explicit SpeechClient(SpeechClientOptions options = {});
  ~SpeechClient();
  SpeechClient(const SpeechClient&) = delete;
  SpeechClient& operator=(const SpeechClient&) = delete;

  // Opens a new connection, dropping the one the client held. A refusal with HTTP 403 is
  // taken as a sign of a wrong clock: the clock is corrected from the answer's Date header and
  // the opening is tried once more.
  Status openConnection();

  // Sends the output format and the document, waits (without a time limit) until the service
  // ends the turn, and returns all the audio at once. Opens a connection first when the client
  // holds none. A connection that fails or closes before the end of the turn is an error and
  // the audio received so far is dropped. The connection is closed once the turn has ended.
  Result<std::string> requestAudio(const std::string& ssml, const std::string& outputFormat);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace ovantra::tts
