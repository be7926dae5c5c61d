#pragma once
// The messages of the read-aloud service's WebSocket protocol: what the client sends, how the
// service's replies are taken apart, and the date formats involved. Pure functions, safe from
// any thread.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovantra::tts {

// Path of the synthesis endpoint and the Origin the service expects of its browser client.
inline constexpr const char* kSpeechPath = "/consumer/speech/synthesize/readaloud/edge/v1";
inline constexpr const char* kSpeechOrigin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr const char* kSpeechUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
    "Safari/537.36 Edg/143.0.0.0";

// `bytes` random bytes from the system's CSPRNG, as lowercase (or uppercase) hex.
std::string randomHex(size_t bytes, bool uppercase = false);

// A query value for the service's addresses: everything but the unreserved characters is
// percent-encoded.
std::string queryValue(std::string_view value);

// A random UUIDv4 as 32 lowercase hex digits without dashes.
std::string randomUuidHex();

// JavaScript's Date.toString() of `time` in UTC, which the service's browser client sends:
// "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)".
std::string javascriptDate(std::time_t time);

// An HTTP date (RFC 1123): "Tue, 14 Nov 2023 22:13:20 GMT".
std::string httpDate(std::time_t time);

// Reads an HTTP date in RFC 1123 form; nothing when it is not one.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The first client message: the audio format of the turn.
std::string speechConfigMessage(std::string_view outputFormat, std::time_t now);

// The second client message: the SSML document of the turn.
std::string ssmlMessage(std::string_view requestId, std::string_view ssml, std::time_t now);

// One message of the service, taken apart. Header names keep their spelling; look them up
// with header(), which ignores case.
struct ServiceMessage {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // text body, or audio payload of a binary message
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const { return header("Path").value_or(""); }
};

// A text message: header lines "Name:Value" (an optional space after the colon), a blank line,
// the body. Without the blank line everything is headers.
ServiceMessage parseTextMessage(std::string_view message);

// A binary message: a 2-byte big-endian header length, the header lines, the payload.
Result<ServiceMessage> parseBinaryMessage(std::string_view message);

}  // namespace ovantra::tts
