#pragma once
// The page's settings object, decoded once, under one rule set, into one typed value that the
// room, the filters, the voice's manner and the page port all read.
//
// Keys are matched without regard to letter case (as the form's keys always were; see
// config_json.hpp for the exact folding); when keys name the same setting twice, the later wins.
// Each value has one type:
//   - the form's keys ("roomId", "voice", the four templates, "pushUrl", "autoReconnect") keep
//     their strict rule: a value of another type is a decode error, which only Connect acts on;
//   - every other key's value of the wrong type is left out with one log line, the rest apply.
//
// Keys besides the form's, each optional (absent or null: the behaviour without it):
//   "speakChat", "speakGift", "speakLike", "speakEntry"  booleans, default true
//   "blockedWords"   array of texts: a comment or nickname containing one gets no reply
//   "blockedUsers"   array of texts: a viewer whose id or nickname equals one gets no reply
//   "minGiftCombo"   number: gifts whose combo count stays below it get no reply (default 0)
//   "maxReplyAgeSeconds"  number: how old a chat, like or entry reply may get before its turn
//   "voiceRate" (percent, -50..100), "voicePitch" (Hz, -50..50), "voiceVolume" (percent, -50..50):
//                    numbers; beyond its bounds a value is taken at the nearest bound (with a log
//                    line), a fraction is rounded
//   "pagePort"       whole number 1024..65535: the port the page server tries first
//   "windowWidth", "windowHeight"  whole numbers 1..32767: the window's size when it was last
//                    closed (written by the window, see settings_store.hpp)
//   "windowX", "windowY"  whole numbers -32768..32767: where it was then (left of or above the
//                    first screen is negative)
//   "speakableText"  object: how the viewer's values are read out (see speakable_text.hpp), with
//                    the switches "links", "emoticons", "repeats", "digits", "nicknames" (default
//                    true) and "maxCommentChars" (whole number 0..500, 0: no cut; default 50). A
//                    value of the wrong type, or a number outside the bounds, keeps the default.
//                    App turns every rule off under the legacy wire, whatever is decoded here.
//   "localFallback"  boolean, default true: when the online speech service fails, the local voice
//                    speaks (see speech/speech_fallback.hpp); the legacy wire has no fallback.
// Keys the page alone uses (such as "playbackVolume") are kept in the file and not read here.
// Pure; safe from any thread.

#include <optional>
#include <string_view>

#include "app/reply_filter.hpp"
#include "app/room_tts_config.hpp"
#include "app/speakable_text.hpp"
#include "base/result.hpp"
#include "tts/prosody.hpp"

namespace ovantra::app {

// The window's size and place as last kept; each one absent when not kept or not valid.
struct WindowPlace {
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> x;
  std::optional<int> y;
};

struct PageSettings {
  // The form's fields; an error when one of them has a value of another type, or when the text
  // is not one JSON object (or null).
  Result<RoomTtsConfig> form = RoomTtsConfig{};
  ReplyFilter filter;
  tts::Prosody prosody;
  std::optional<int> pagePort;
  WindowPlace window;
  SpeakableRules speakable;
  bool localFallback = true;
};

PageSettings decodePageSettings(std::string_view text);

}  // namespace ovantra::app
