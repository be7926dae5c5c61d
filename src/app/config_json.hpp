#pragma once
// The JSON form of RoomTtsConfig, decoded with the rules of the page's settings:
//   - the whole text is one JSON value, followed by nothing but whitespace;
//   - a key names a field when it equals the field's key, or failing that when it equals it
//     without regard to letter case (Unicode simple folding as far as these keys can meet it:
//     ASCII letters, plus the Kelvin sign for "k" and the long s for "s"); other keys are skipped;
//   - when keys name the same field twice, the later value wins;
//   - a field's value is a string or null; null leaves the field as it is (empty unless an earlier
//     duplicate set it); any other type is an error;
//   - the top-level value is an object or null (null: every field empty);
//   - nesting deeper than kMaxConfigDepth is an error.
// Pure functions; safe from any thread.

#include <string_view>

#include "app/room_tts_config.hpp"
#include "base/result.hpp"

namespace ovantra::app {

// The same nesting limit as Go's encoding/json, the decoder the page's settings were designed for.
inline constexpr int kMaxConfigDepth = 10000;

Result<RoomTtsConfig> decodeRoomTtsConfig(std::string_view text);

// True when `key` names the field whose JSON key is `fieldKey` without regard to letter case.
bool keyFoldEquals(std::string_view key, std::string_view fieldKey);

}  // namespace ovantra::app
