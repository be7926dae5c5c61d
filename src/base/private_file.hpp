#pragma once
// Small files of the user's own (settings, the visitor id, the cached voice list): where they
// live, and writing one so that it is either the old file or the whole new one, readable by its
// owner only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ovantra {

// $XDG_CONFIG_HOME/ovantra/<name>, else ~/.config/ovantra/<name>; empty when neither is known.
inline std::string configFile(std::string_view name) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/ovantra/" + std::string(name);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/ovantra/" + std::string(name);
  return "";
}

// $XDG_CACHE_HOME/ovantra/<name>, else ~/.cache/ovantra/<name>; empty when neither is known.
// What is kept there can be fetched again (the voice list): losing it costs a request.
inline std::string cacheFile(std::string_view name) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/ovantra/" + std::string(name);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/ovantra/" + std::string(name);
  return "";
}

// Writes `text` to `file` through a temporary file in the same folder and a rename: mode 0600,
// folders made on the way with 0700. False when any step failed (the old file, if any, stays).
inline bool writePrivateFile(const std::string& file, std::string_view text) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    if (mkdir(file.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::string temporary = file + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = true;
  for (size_t written = 0; ok && written < text.size();) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace ovantra
