#pragma once
// The voices the read-aloud service offers: its voice-list endpoint (HTTPS GET with the same
// client token and Sec-MS-GEC token as the speech WebSocket), the page's form of an entry, and
// a day-long cache of the list in the program's cache folder.
// Every function is safe from any thread; voices() is best called by one thread at a time per
// cache file (App serializes its calls), though overlapping calls only cost an extra request.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"

namespace ovantra::tts {

inline constexpr const char* kVoiceListPath = "/consumer/speech/synthesize/readaloud/voices/list";
// Entries beyond this many are ignored: the real list has a few hundred.
inline constexpr size_t kMaxVoices = 5000;
// A cached list younger than this is used without asking the service.
inline constexpr std::chrono::hours kVoiceCacheLifetime{24};

struct Voice {
  std::string shortName;     // "zh-CN-XiaoxiaoNeural": what the SSML names
  std::string gender;        // "Female", "Male", or whatever the service says
  std::string locale;        // "zh-CN"
  std::string friendlyName;  // "Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)"
  std::string displayName;   // "Xiaoxiao"
  std::string localName;     // "晓晓" for the built-in voices; empty for the others
  bool operator==(const Voice&) const = default;
};

// The voice's own name: the word(s) between "Microsoft " and " Online" in `friendlyName`, else
// the part of `shortName` after the locale (or after its last dash) without a trailing "Neural".
std::string displayNameOf(std::string_view friendlyName, std::string_view shortName, std::string_view locale);

// The two voices the program always offers (Xiaoxiao, Yunyang), sorted.
std::vector<Voice> builtInVoices();

// The entries of a voice-list answer (a JSON array of objects), with DisplayName and LocalName
// filled in, sorted (see sortVoices). Entries without a text ShortName are skipped, fields of
// another type than text are taken as empty, and entries after the first kMaxVoices are ignored.
// An error when the text is not JSON, not an array, or has no usable entry.
Result<std::vector<Voice>> parseVoiceList(std::string_view json);

// zh-CN voices first, then the other Chinese ones (zh-*), then the rest, each by ShortName.
void sortVoices(std::vector<Voice>& voices);

// The page's form: a JSON array of objects with ShortName, DisplayName, Gender, Locale,
// FriendlyName, and LocalName when there is one.
std::string voicesJson(const std::vector<Voice>& voices);

// The list's https address on the speech service's host: the scheme (wss -> https, ws -> http),
// host and port of `speechUrl`, with kVoiceListPath and no query.
Result<std::string> voiceListBaseUrl(std::string_view speechUrl);

struct VoiceListOptions {
  std::string speechUrl = kSpeechUrl;  // the list lives on the same host
  std::string clientToken = kSpeechClientToken;
  std::string extraCaFile;  // trusted in addition to the system store; empty: none
  std::chrono::milliseconds connectTimeout{5000};  // per request
  std::chrono::milliseconds totalTimeout{10000};   // everything, a retry after a 403 included
};

VoiceListOptions voiceListOptionsFrom(const Endpoints& endpoints);

// Asks the service for its list and returns the answer's body. A 403 is taken as a sign of a
// wrong clock, as with the speech WebSocket: the clock is corrected from the answer's Date
// header and the request is made once more.
Result<std::string> fetchVoiceList(const VoiceListOptions& options);

// The voices to offer: from `cacheFile` when it is younger than kVoiceCacheLifetime, else from
// the service (the answer is then cached, written whole or not at all), else from the old cache
// file, else the built-in voices. The cache file is a JSON object: "source", the list's address
// (see voiceListBaseUrl), and "voices", the list in the page's form; a cache of another source
// counts as none. Every fallback gets a log line that says why. An empty
// `cacheFile` means no cache. Never throws.
std::vector<Voice> voices(const VoiceListOptions& options, const std::string& cacheFile);

}  // namespace ovantra::tts
