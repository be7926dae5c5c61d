#pragma once
// Built-in settings: the real endpoints and the fixed request values, in one place.
// Modules take them as an Endpoints value so that tests and the headless host can point
// the program at loopback fakes. The desktop program always uses the defaults.

#include <string>

namespace ovantra {

// Secure web origin of the live site, no trailing slash; rooms live at <origin>/<web id>.
inline constexpr const char* kLiveOrigin = "https://live.douyin.com";
// Host of the live push WebSocket endpoint (optionally host:port) of the legacy wire profile.
inline constexpr const char* kPushHost = "webcast3-ws-web-lq.douyin.com";
// Hosts of the push endpoint today, tried in this order when one refuses.
inline constexpr const char* kCurrentPushHosts =
    "webcast100-ws-web-lq.douyin.com,webcast100-ws-web-hl.douyin.com,webcast100-ws-web-lf.douyin.com";
// Fixed __ac_nonce cookie value sent with the room page request (21 lowercase hex digits).
inline constexpr const char* kAcNonce = "063abcffa00ed8507d599";
// Fixed signature value of the push address (8 decimal digits).
inline constexpr const char* kPushSignature = "00000000";
// WebSocket URL of the read-aloud speech service.
inline constexpr const char* kSpeechUrl =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
// Public client token of the read-aloud service (its TrustedClientToken).
inline constexpr const char* kSpeechClientToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";

// Which request values the live client sends: the 2023 ones (a fixed signature, one host), or
// the ones the service takes today (a signature from the site's own script, see room/signer.hpp).
enum class WireProfile { Legacy, Current };

struct Endpoints {
  WireProfile wire = WireProfile::Current;
  std::string liveOrigin = kLiveOrigin;
  // One host, or several separated by commas, tried in order; empty: the profile's own.
  std::string pushHost;
  std::string acNonce = kAcNonce;
  std::string pushSignature = kPushSignature;
  std::string speechUrl = kSpeechUrl;
  std::string speechClientToken = kSpeechClientToken;
  // PEM file trusted in addition to the system store by every TLS client; empty: none.
  std::string extraCaFile;
};

}  // namespace ovantra
