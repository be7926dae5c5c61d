/*
 * Builds paths from environment variables without touching the disk, so a returned file or its
 * folder need not exist; only the running program's own path is resolved through the file system.
 */
#include <climits>
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace ovantra::platform {

namespace {

// $<variable>/ovantra/<name>, else ~/<fallback>/ovantra/<name>; only absolute folders count.
std::string xdgFile(const char* variable, const char* fallback, std::string_view name) {
  // An unset, empty or relative value falls through to HOME: XDG_CONFIG_HOME=conf with
  // HOME=/home/a gives /home/a/.config/ovantra/x for x.
  const char* folder = std::getenv(variable);
  if (folder && folder[0] == '/') return std::string(folder) + "/ovantra/" + std::string(name);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/" + fallback + "/ovantra/" + std::string(name);
  return "";
}

}  // namespace

std::string configFile(std::string_view name) { return xdgFile("XDG_CONFIG_HOME", ".config", name); }

std::string cacheFile(std::string_view name) { return xdgFile("XDG_CACHE_HOME", ".cache", name); }

std::string localDataFile(std::string_view name) { return configFile(name); }

std::string installedEdge() { return ""; }

std::string installedProgramFolder() { return ""; }

std::string runningProgramFile() {
  char buffer[PATH_MAX];
  // realpath needs PATH_MAX bytes here; a longer result fails instead of overrunning.
  if (::realpath("/proc/self/exe", buffer) == nullptr) return "";
  return buffer;
}

}  // namespace ovantra::platform
