#pragma once
// The SSML document that carries one utterance to the speech service. Pure functions, safe
// from any thread.

#include <string>
#include <string_view>

#include "tts/prosody.hpp"

namespace ovantra::tts {

// Makes `text` fit for an XML 1.0 document: every character that XML 1.0 forbids (the C0
// controls other than tab, line feed and carriage return; U+FFFE; U+FFFF) and every byte that
// is not part of a well-formed UTF-8 sequence (including encoded surrogates and overlong
// forms) becomes one space. Everything else is kept as it is.
std::string replaceForbiddenXmlCharacters(std::string_view text);

// Escapes the five characters & < > " ' with XML's predefined entity references.
std::string xmlEscape(std::string_view text);

// The whole document: a speak root with its namespaces, one voice named `voice`, one prosody
// with the rate and pitch of `prosody` (and its volume, when that is not 0), and `text` as
// character data, laid out line by line with the indentation that the service has always been
// sent. At the default prosody the document is exactly the one the program has always sent.
// Values beyond Prosody's bounds are taken at the nearest bound.
std::string ssmlDocument(std::string_view text, std::string_view voice, const Prosody& prosody = {});

// The prosody element's attributes: rate="0%" pitch="+0Hz" at the defaults; otherwise a signed
// rate in percent, a signed pitch in Hz, and volume="+N%"/"-N%" only when the volume is not 0.
std::string prosodyAttributes(const Prosody& prosody);

}  // namespace ovantra::tts
