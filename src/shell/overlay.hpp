#pragma once
// The OBS overlay: a second page, /overlay?key=<key>, that a streamer adds to OBS as a browser
// source. It plays the same utterances as the control page, one after another, and may show the
// last one as a caption (&caption=1). Its key is its own and read-only: it opens the event
// stream and fetches clips, and nothing else (every bound call made with it is refused). It never
// reports playback; the speech queue counts a clip as played once its length has passed.
//
// The key (128 random bits, hex) is kept in the user's config folder (overlay.json, mode 0600),
// so that the OBS source keeps working across restarts, until the streamer asks for a new one.
//
// Threads: every call is safe from any thread.

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::shell {

class OverlayKey {
 public:
  // The key kept in `file`, or a new one written there; `file` empty: a new key in memory only.
  static Result<OverlayKey> load(std::string file);

  OverlayKey(const OverlayKey& other);
  OverlayKey& operator=(const OverlayKey&) = delete;

  std::string current() const;
  // Whether `given` is the current key (in constant time).
  bool matches(std::string_view given) const;
  // A new key, kept; the old one stops working at once.
  Result<std::string> renew();

 private:
  OverlayKey(std::string file, std::string key);
  std::string file;
  mutable std::mutex mutex;
  std::string key;
};

// The overlay page among the embedded page files (built from frontend/overlay.html, its script
// inside): served only at /overlay and only with the key, never at its own path.
inline constexpr std::string_view kOverlayPageFile = "/overlay.html";

// The port the page server tries first, so that the overlay's address outlives a restart: the
// settings key "pagePort" (1024..65535) in `settingsFile`, else `fallback` (0: none).
inline constexpr int kDefaultPagePort = 52817;
int preferredPagePort(const std::string& settingsFile, int fallback);

}  // namespace ovantra::shell
