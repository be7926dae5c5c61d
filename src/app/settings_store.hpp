#pragma once
// The page's settings, kept by the backend in one file of the user's own
// ($XDG_CONFIG_HOME/ovantra/settings.json): the page is served from a new loopback port on every
// start, so its local storage would be a new, empty one each time. The file is the settings'
// home; the page seeds it once from its local storage when there is no file yet.
//
// The file holds one JSON object, written whole (a temporary file and a rename) with mode 0600:
// it may hold a pasted push address. A file that is not such an object is set aside under a new
// name with a log line, never overwritten unseen. Safe from any thread.

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::app {

// Largest settings text kept.
inline constexpr std::size_t kMaxSettingsSize = 256 * 1024;

class SettingsStore {
 public:
  // `file` empty: the settings live only as long as the program.
  explicit SettingsStore(std::string file);

  // The stored object as compact JSON, or "null" when there is none (no file, or a damaged one
  // that has just been set aside).
  std::string load();

  // Stores `json`, which must be a JSON object of at most kMaxSettingsSize bytes.
  Status save(std::string_view json);

  const std::string& file() const { return path; }

 private:
  const std::string path;
  std::mutex mutex;
  std::string memory = "null";  // without a file
};

}  // namespace ovantra::app
