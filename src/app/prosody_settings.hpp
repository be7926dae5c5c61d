#pragma once
// The voice's manner from the page's settings object, next to the form's other fields. They
// take effect at once: App hands them to the speech queue on Connect and on every save, and the
// next reply (or preview) is spoken with them.
//
// Settings keys, each optional (absent or null: 0, the voice's own manner):
//   "voiceRate"    number, percent, -50..100
//   "voicePitch"   number, Hz, -50..50
//   "voiceVolume"  number, percent, -50..50
// A number beyond its bounds is taken at the nearest bound, and a fraction is rounded; a value of
// another type is left out. Both get a log line.

#include <string_view>

#include "tts/prosody.hpp"

namespace ovantra::app {

// The prosody the settings object `json` describes. Text that is not a JSON object gives the
// default prosody.
tts::Prosody decodeProsody(std::string_view json);

}  // namespace ovantra::app
