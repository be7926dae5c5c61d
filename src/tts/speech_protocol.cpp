#include "tts/speech_protocol.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/calendar.hpp"

namespace ovantra::tts {

namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc(std::time_t time) { return platform::utcTime(time); }

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

void parseHeaderLines(std::string_view block, ServiceMessage& message) {
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    message.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

std::string randomBytes(size_t count) {
  std::string raw(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes from the system");
  return raw;
}

std::string hexOf(std::string_view raw, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (char c : raw) {
    text += digits[static_cast<unsigned char>(c) >> 4];
    text += digits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

}  // namespace

std::string randomHex(size_t bytes, bool uppercase) { return hexOf(randomBytes(bytes), uppercase); }

std::string randomUuidHex() {
  std::string raw = randomBytes(16);
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);  // variant 10xx
  return hexOf(raw, false);
}

std::string javascriptDate(std::time_t time) {
  std::tm t = utc(time);
  char text[96];
  std::snprintf(text, sizeof text, "%s %s %02d %04d %02d:%02d:%02d GMT+0000 (Coordinated Universal Time)",
                kDayNames[static_cast<size_t>(t.tm_wday)], kMonthNames[static_cast<size_t>(t.tm_mon)], t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string httpDate(std::time_t time) {
  std::tm t = utc(time);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[static_cast<size_t>(t.tm_wday)],
                t.tm_mday, kMonthNames[static_cast<size_t>(t.tm_mon)], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // "Tue, 14 Nov 2023 22:13:20 GMT"; the day name is not checked against the date.
  char day[4] = {};
  char month[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = -1;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &mday, month, &year, &hour,
                  &minute, &second, &consumed) != 7 ||
      consumed < 0)
    return std::nullopt;
  if (std::strlen(day) != 3 || copy.find_first_not_of(' ', static_cast<size_t>(consumed)) != std::string::npos)
    return std::nullopt;
  int monthIndex = -1;
  for (size_t i = 0; i < kMonthNames.size(); ++i)
    if (std::strcmp(month, kMonthNames[i]) == 0) monthIndex = static_cast<int>(i);
  if (monthIndex < 0 || mday < 1 || mday > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
      minute < 0 || second < 0)
    return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = monthIndex;
  parts.tm_mday = mday;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return platform::fromUtcTime(parts);
}

std::string speechConfigMessage(std::string_view outputFormat, std::time_t now) {
  return "X-Timestamp:" + javascriptDate(now) +
         "\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Path:speech.config\r\n"
         "\r\n"
         "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":\"true\","
         "\"wordBoundaryEnabled\":\"false\"},\"outputFormat\":" +
         jsonQuoted(outputFormat) + "}}}}\r\n";
}

std::string ssmlMessage(std::string_view requestId, std::string_view ssml, std::time_t now) {
  // The literal Z after the zone name copies a quirk of the browser client.
  std::string message = "X-RequestId:" + std::string(requestId) +
                        "\r\n"
                        "Content-Type:application/ssml+xml\r\n"
                        "X-Timestamp:" +
                        javascriptDate(now) +
                        "Z\r\n"
                        "Path:ssml\r\n"
                        "\r\n";
  message += ssml;
  return message;
}

std::optional<std::string> ServiceMessage::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

ServiceMessage parseTextMessage(std::string_view message) {
  ServiceMessage parsed;
  size_t end = message.find("\r\n\r\n");
  parseHeaderLines(message.substr(0, end), parsed);
  if (end != std::string_view::npos) parsed.body = std::string(message.substr(end + 4));
  return parsed;
}

Result<ServiceMessage> parseBinaryMessage(std::string_view message) {
  if (message.size() < 2) return Error{"binary message shorter than its header length"};
  const size_t headerLength =
      (size_t{static_cast<unsigned char>(message[0])} << 8) | size_t{static_cast<unsigned char>(message[1])};
  if (2 + headerLength > message.size()) return Error{"binary message header longer than the message"};
  ServiceMessage parsed;
  parseHeaderLines(message.substr(2, headerLength), parsed);
  parsed.body = std::string(message.substr(2 + headerLength));
  return parsed;
}

std::string queryValue(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out;
}

}  // namespace ovantra::tts
