#include "tts/ssml.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace ovantra::tts {

namespace {

bool forbiddenControl(uint8_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

std::string signedNumber(int n) { return (n < 0 ? "-" : "+") + std::to_string(n < 0 ? -static_cast<long>(n) : n); }

}  // namespace

std::string replaceForbiddenXmlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded decoded = utf8::decodeRune(text.substr(i));
    const size_t length = static_cast<size_t>(decoded.width);
    // A byte that starts no well-formed sequence (width 1, U+FFFD) becomes a space.
    if (decoded.rune == utf8::kRuneError && length == 1) {
      out += ' ';
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    if (length == 1 && forbiddenControl(static_cast<uint8_t>(sequence[0]))) {
      out += ' ';
    } else if (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF") {  // U+FFFE, U+FFFF
      out += ' ';
    } else {
      out += sequence;
    }
    i += length;
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string prosodyAttributes(const Prosody& prosody) {
  const int rate = std::clamp(prosody.ratePercent, Prosody::kRateMin, Prosody::kRateMax);
  const int pitch = std::clamp(prosody.pitchHertz, Prosody::kPitchMin, Prosody::kPitchMax);
  const int volume = std::clamp(prosody.volumePercent, Prosody::kVolumeMin, Prosody::kVolumeMax);
  // The unsigned "0%" is what the program has always sent for the voice's own rate.
  std::string attributes = "rate=\"" + (rate == 0 ? std::string("0") : signedNumber(rate)) + "%\"";
  attributes += " pitch=\"" + signedNumber(pitch) + "Hz\"";
  if (volume != 0) attributes += " volume=\"" + signedNumber(volume) + "%\"";
  return attributes;
}

std::string ssmlDocument(std::string_view text, std::string_view voice, const Prosody& prosody) {
  // Every line after the root's start tag is indented by six tabs, and the text's line by six
  // tabs, a space and a tab: the exact layout the program has always sent.
  static constexpr std::string_view kIndent = "\t\t\t\t\t\t";
  std::string document =
      "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" xmlns:mstts=\"https://www.w3.org/2001/mstts\" "
      "xmlns:emo=\"http://www.w3.org/2009/10/emotionml\" version=\"1.0\" xml:lang=\"en-US\">\n";
  document += kIndent;
  document += "<voice name=\"" + xmlEscape(replaceForbiddenXmlCharacters(voice)) + "\">\n";
  document += kIndent;
  document += "<prosody " + prosodyAttributes(prosody) + ">\n";
  document += kIndent;
  document += " \t" + xmlEscape(replaceForbiddenXmlCharacters(text)) + "\n";
  document += kIndent;
  document += "</prosody>\n";
  document += kIndent;
  document += "</voice>\n";
  document += kIndent;
  document += "\n";
  document += kIndent;
  document += "</speak>\n";
  document += kIndent;
  return document;
}

}  // namespace ovantra::tts
