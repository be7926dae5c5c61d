// Fuzzes what the speech client reads from the service: the input is taken as a binary message
// (2-byte header length, header lines, payload), as a text message (header lines, blank line,
// body) and as the Date of a refused upgrade. It is also put into the two messages we send, which
// must read back as we wrote them: the SSML body unchanged, the output format through JSON. And it
// is taken as a clip, which may be the local voice's WAV: its length and its sizes mended.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "speech/clip_length.hpp"
#include "speech/wav.hpp"
#include "tts/speech_protocol.hpp"

namespace {

using namespace ovantra::tts;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "speech protocol: %s\n", what);
    std::abort();
  }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Every header is one line of `block`: its name stops at the line's first colon, its value is
// the rest of the line with at most one space taken off; Path is the first header so named.
void checkHeaders(const ServiceMessage& message, std::string_view block) {
  size_t lines = 0;
  for (const auto& [name, value] : message.headers) {
    check(name.find(':') == std::string::npos, "a header name holds a colon");
    check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos,
          "a header runs over a line break");
    std::string line = name + ":" + value;
    std::string spaced = name + ": " + value;
    check(block.find(line) != std::string_view::npos || block.find(spaced) != std::string_view::npos,
          "a header that is not a line of the message");
    ++lines;
  }
  size_t breaks = 0;
  for (size_t at = block.find("\r\n"); at != std::string_view::npos; at = block.find("\r\n", at + 2)) ++breaks;
  check(lines <= breaks + 1, "more headers than lines");
  std::string path;
  for (const auto& [name, value] : message.headers) {
    if (equalsIgnoringAsciiCase(name, "path")) {
      path = value;
      break;
    }
  }
  check(message.path() == path, "Path is not the first header so named");
}

void binary(std::string_view data) {
  ovantra::Result<ServiceMessage> message = parseBinaryMessage(data);
  if (data.size() < 2) return check(!message, "a binary message without a header length");
  const size_t length = size_t{static_cast<unsigned char>(data[0])} << 8 | static_cast<unsigned char>(data[1]);
  if (2 + length > data.size()) return check(!message, "a header length past the end of the message");
  check(message.ok(), "a refused binary message that is whole");
  checkHeaders(message.value(), data.substr(2, length));
  check(message.value().body == data.substr(2 + length), "the payload of a binary message");
}

void text(std::string_view data) {
  ServiceMessage message = parseTextMessage(data);
  size_t blank = data.find("\r\n\r\n");
  checkHeaders(message, data.substr(0, blank));
  check(message.body == (blank == std::string_view::npos ? std::string_view() : data.substr(blank + 4)),
        "the body of a text message");
}

constexpr std::time_t kYear10000 = 253402300800;

void date(std::string_view data) {
  std::optional<std::time_t> time = parseHttpDate(data);
  if (!time) return;
  check(*time >= 0, "a date before 1970");
  // The last second of 9999 plus a leap second is the one date whose year takes five digits.
  if (*time >= kYear10000) return;
  std::optional<std::time_t> again = parseHttpDate(httpDate(*time));
  check(again && *again == *time, "a date that does not read back from its own text");
}

void sent(std::string_view data) {
  const std::time_t now = 1700000000;
  ServiceMessage ssml = parseTextMessage(ssmlMessage("0123456789abcdef0123456789abcdef", data, now));
  check(ssml.path() == "ssml" && ssml.body == data, "the SSML message does not read back");
  check(ssml.header("X-RequestId") == "0123456789abcdef0123456789abcdef", "the request id does not read back");

  ServiceMessage config = parseTextMessage(speechConfigMessage(data, now));
  check(config.path() == "speech.config", "the speech.config path does not read back");
  nlohmann::json body = nlohmann::json::parse(config.body, nullptr, /*allow_exceptions=*/false);
  // Bytes that are not UTF-8 cannot be a JSON string; the formats we send are all ASCII.
  if (!ovantra::utf8::isValid(data)) return;
  check(!body.is_discarded(), "the speech.config body is not JSON");
  const nlohmann::json& format = body["context"]["synthesis"]["audio"]["outputFormat"];
  check(format.is_string() && format.get<std::string>() == data, "the output format does not read back");
}

// A clip's length never fails, and a WAV whose sizes were mended reads back whole.
void clip(std::string_view data) {
  (void)ovantra::speech::clipLength(data);
  std::optional<std::string> sized = ovantra::speech::wavWithSizes(std::string(data));
  if (!sized) return;
  check(sized->size() == data.size(), "mending the sizes changed the length");
  check(ovantra::speech::isWav(*sized), "a mended WAV is no WAV");
  check(ovantra::speech::wavLength(*sized).has_value(), "a mended WAV has no length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  binary(data);
  text(data);
  date(data);
  sent(data);
  clip(data);
  return 0;
}
