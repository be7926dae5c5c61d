#include "log/log.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/utf8.hpp"
#include "platform/calendar.hpp"
#include "platform/standard_streams.hpp"

namespace ovantra::log {
namespace {

std::mutex sinkMutex;
Sink testSink;
std::mutex outMutex;
std::mutex errMutex;

void emitLine(Stream stream, const std::string& finished) {
  {
    std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(stream, finished);
      return;
    }
  }
  std::lock_guard lock(stream == Stream::Out ? outMutex : errMutex);
  platform::writeStandardStream(stream == Stream::Out ? platform::StandardStream::Out : platform::StandardStream::Err,
                                finished);
}

std::tm localNow() { return platform::localTime(std::time(nullptr)).fields; }

bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

void console(std::string_view text) {
  std::string finished;
  finished.reserve(text.size() + 1);
  finished.append(text);
  finished.push_back('\n');
  emitLine(Stream::Out, finished);
}

void line(std::string_view text) {
  std::tm local = localNow();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string finished(prefix);
  finished.append(text);
  if (finished.back() != '\n') finished.push_back('\n');
  emitLine(Stream::Err, finished);
}

std::string structuredValue(std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value) plain = plain && isPlain(c);
  if (plain) return std::string(value);

  std::string quoted = "\"";
  while (!value.empty()) {
    unsigned char c = static_cast<unsigned char>(value.front());
    const utf8::Decoded decoded = utf8::decodeRune(value);
    const bool wellFormed = !(decoded.rune == utf8::kRuneError && decoded.width == 1);
    size_t length = static_cast<size_t>(decoded.width);
    char hex[8];
    if (!wellFormed) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    } else if (length > 1) {
      quoted.append(value.substr(0, length));
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
    value.remove_prefix(length);
  }
  quoted += '"';
  return quoted;
}

void error(std::string_view message) {
  const platform::LocalTime local = platform::localTime(std::time(nullptr));
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.fields);
  long offsetMinutes = local.utcOffsetSeconds / 60;
  char zone[32];
  if (offsetMinutes == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                  static_cast<int>(std::labs(offsetMinutes) / 60), static_cast<int>(std::labs(offsetMinutes) % 60));
  }
  std::string finished = "time=\"";
  finished += stamp;
  finished += zone;
  finished += "\" level=error msg=";
  finished += structuredValue(message);
  finished += '\n';
  emitLine(Stream::Err, finished);
}

void setSinkForTesting(Sink sink) {
  std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

Capture::Capture() {
  setSinkForTesting([this](Stream stream, std::string_view text) {
    std::lock_guard lock(mutex);
    (stream == Stream::Out ? outText : errText).append(text);
  });
}

Capture::~Capture() { setSinkForTesting({}); }

std::string Capture::out() const {
  std::lock_guard lock(mutex);
  return outText;
}

std::string Capture::err() const {
  std::lock_guard lock(mutex);
  return errText;
}

}  // namespace ovantra::log
