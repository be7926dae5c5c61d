#pragma once
// A loopback stand-in for the read-aloud speech service: WSS on 127.0.0.1 with a certificate
// made at test time. It checks what a real client has to send (address, query, token for its
// own clock, handshake headers, the two messages and their headers) and answers like the real
// service with the audio of a small WebM/Opus clip, or misbehaves on purpose (see Mode).
// The service runs on its own thread from construction to destruction; the destructor stops
// it and joins the thread. The accessors are safe from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovantra::testing {

// The fixture clip (WebM/Opus, about 1.5 s of tone) that the fake sends as its audio.
const std::string& speechClip();

struct FakeSpeechOptions {
  enum class Mode {
    Normal,
    RefuseConnections,      // every TCP connection is reset at once
    RefuseFirstConnection,  // only the first one is; the others are served normally
    CloseMidAudio,          // a WebSocket close after part of the audio, no turn.end
    DropMidAudio,           // the TCP connection is cut after part of the audio, no turn.end
    NoAudio,                // turn.start, response, turn.end: a turn without audio
    Slow,                   // normal, with a pause of `slowDelay` before turn.end
    Silent,                 // the upgrade is granted, then nothing is ever sent: a hang
    Forbidden,              // every upgrade is refused with 403, whatever the token and clock
  };
  Mode mode = Mode::Normal;
  unsigned short port = 0;  // 0: the kernel picks one
  // PEM files of the certificate to serve; empty: a certificate made for this test program.
  // The certificate must be self-signed: clients trust it as their CA.
  std::string certFile;
  std::string keyFile;
  // The fake's clock runs this far ahead of the system clock (negative: behind). Tokens are
  // checked against this clock, and refusals carry it in their Date header.
  double clockOffsetSeconds = 0;
  std::chrono::milliseconds slowDelay{1500};
  std::string audio;        // the audio to send; empty: speechClip()
  size_t chunkSize = 1000;  // audio bytes per binary message
  std::string clientToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
  // The token schemes the service takes. Today's service takes scheme 2 only; one that has not
  // moved on (or a rollback) takes scheme 1 only.
  enum class Tokens { V2Only, V1Only, Both };
  Tokens tokens = Tokens::V2Only;
  // The voice list (GET .../voices/list) answers 500 instead of the list (see also
  // FakeSpeechService::setVoiceListFailing).
  bool voiceListFails = false;
};

// The list the fake's voice-list endpoint answers with: a few voices in the service's form
// (zh-CN Xiaoxiao, Yunyang and Yunxi, zh-TW HsiaoChen, en-US Jenny), in the service's order.
const std::string& fakeVoiceListJson();

// What happened on one upgraded connection, by the steady clock.
struct FakeSpeechConnection {
  std::string version;  // its Sec-MS-GEC-Version
  std::chrono::steady_clock::time_point upgradedAt;
  std::optional<std::chrono::steady_clock::time_point> ssmlAt;     // the ssml message arrived
  std::string ssml;                                                // its document
  std::optional<std::chrono::steady_clock::time_point> turnEndAt;  // turn.end was written
};

class FakeSpeechService {
 public:
  using Mode = FakeSpeechOptions::Mode;

  explicit FakeSpeechService(FakeSpeechOptions options = {});
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  // wss://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1
  std::string url() const;
  // https://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/voices/list
  std::string voiceListUrl() const;
  unsigned short port() const;
  // The PEM file that clients must trust.
  std::string caFile() const;

  // The SSML documents of all ssml messages received, in order.
  std::vector<std::string> ssmlDocuments() const;
  // The output formats of all speech.config messages received, in order.
  std::vector<std::string> outputFormats() const;
  // Everything the clients did that a real client must not do; empty when all was right.
  std::vector<std::string> problems() const;
  // Why handshakes were refused (token from another window, ...), in order.
  std::vector<std::string> refusals() const;
  // TCP connections accepted, WebSocket upgrades granted, turns ended with turn.end.
  int connections() const;
  int upgrades() const;
  int turnsEnded() const;
  // Every upgraded connection, in the order of the upgrades.
  std::vector<FakeSpeechConnection> connectionLog() const;
  // The raw text of the last upgrade request (request line and headers).
  std::string lastHandshake() const;
  // Requests for the voice list (answered or not), and their targets (path and query), in order.
  int voiceListRequests() const;
  std::vector<std::string> voiceListTargets() const;
  // From now on the voice list answers 500 (true) or the list (false).
  void setVoiceListFailing(bool failing);
  // From the next connection (or turn) on, the service behaves as `mode` says: a service that
  // fails and recovers.
  void setMode(Mode mode);

  // The server name (SNI) of every TLS handshake that completed, in order; "" when none was sent.
  std::vector<std::string> serverNames() const;

  struct State;

 private:
  std::shared_ptr<State> state;
};

}  // namespace ovantra::testing
