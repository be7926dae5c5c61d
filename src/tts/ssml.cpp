#include "tts/ssml.hpp"

#include <cstdint>

namespace ovantra::tts {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0 when there is none.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

bool forbiddenControl(uint8_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

std::string replaceForbiddenXmlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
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

std::string ssmlDocument(std::string_view text, std::string_view voice) {
  // Every line after the root's start tag is indented by six tabs, and the text's line by six
  // tabs, a space and a tab: the exact layout the program has always sent.
  static constexpr std::string_view kIndent = "\t\t\t\t\t\t";
  std::string document =
      "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" xmlns:mstts=\"https://www.w3.org/2001/mstts\" "
      "xmlns:emo=\"http://www.w3.org/2009/10/emotionml\" version=\"1.0\" xml:lang=\"en-US\">\n";
  document += kIndent;
  document += "<voice name=\"" + xmlEscape(replaceForbiddenXmlCharacters(voice)) + "\">\n";
  document += kIndent;
  document += "<prosody rate=\"0%\" pitch=\"+0Hz\">\n";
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
