#pragma once
// The page's settings, kept by the backend in one file of the user's own
// ($XDG_CONFIG_HOME/ovantra/settings.json): the page is served from a new loopback port on every
// start, so its local storage would be a new, empty one each time. The file is the settings'
// home; the page seeds it once from its local storage when there is no file yet.
//
// The file holds one JSON object, written whole (a temporary file and a rename) with mode 0600:
// it may hold a pasted push address. A file that is not such an object is set aside under a new
// name with a log line, never overwritten unseen. Safe from any thread, and from several stores on
// the same file (the page's and the window's): they take turns.
//
// The window keeps its size and place in the same file (kWindowKeys). They are the window's
// alone: a save() of the page's object keeps the stored values of these keys, whatever that
// object holds (a copy the page loaded at its start, say), and saveKeys() writes them.

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::app {

// Largest settings text kept.
inline constexpr std::size_t kMaxSettingsSize = 256 * 1024;

// The window's keys (see page_settings.hpp), matched without regard to letter case.
inline constexpr std::array<std::string_view, 4> kWindowKeys{"windowWidth", "windowHeight", "windowX", "windowY"};

class SettingsStore {
 public:
  // `file` empty: the settings live only as long as the program.
  explicit SettingsStore(std::string file);

  // The stored object as compact JSON, or "null" when there is none (no file, or a damaged one
  // that has just been set aside).
  std::string load();

  // Stores `json`, which must be a JSON object of at most kMaxSettingsSize bytes; the window's
  // keys stay as stored.
  Status save(std::string_view json);

  // Sets the keys of the JSON object `keys` in the stored object and stores it whole; the other
  // keys stay as they are (no stored object: the keys alone). A damaged file is first set aside,
  // as load() does.
  Status saveKeys(std::string_view keys);

  const std::string& file() const { return path; }

 private:
  std::string loadLocked();

  const std::string path;
  std::mutex mutex;
  std::string memory = "null";  // without a file
};

}  // namespace ovantra::app
