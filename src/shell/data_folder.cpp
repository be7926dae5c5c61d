#include "shell/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ovantra::shell {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir with the given mode, whatever the process's umask.
Status makeOneFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST) return {};
    return Error{"cannot make the folder " + path + ": " + errnoText(error), error};
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    const int error = errno;
    return Error{"cannot set the mode of " + path + ": " + errnoText(error), error};
  }
  return {};
}

}  // namespace

Result<std::string> dataFolderFor(const char* xdgDataHome, const char* home) {
  std::string base;
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') {
    base = xdgDataHome;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += base == "/" ? ".local/share" : "/.local/share";
  } else {
    return Error{"no folder for the program's data: neither XDG_DATA_HOME nor HOME names an absolute folder"};
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? std::string("/ovantra") : base + "/ovantra";
}

Status makePrivateFolder(const std::string& path) {
  if (path.empty()) return Error{"cannot make a folder without a name"};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Error{path + " exists and is not a folder", ENOTDIR};
  }
  if (errno != ENOENT) {
    const int error = errno;
    return Error{"cannot look at " + path + ": " + errnoText(error), error};
  }
  const std::string parent = parentOf(path);
  if (parent != path) {
    if (auto made = makePrivateFolder(parent); !made) return made;
  }
  if (auto made = makeOneFolder(path); !made) return made;
  // Something else may have made it between the two looks; it must still be a folder.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Error{path + " exists and is not a folder", ENOTDIR};
  }
  return {};
}

bool runsFromFolder(const std::string& programFile, const std::string& installedBindir) {
  auto program = resolved(programFile);
  auto bindir = resolved(installedBindir);
  if (!program || !bindir) return false;
  return parentOf(*program) == *bindir;
}

Result<std::optional<std::string>> enterDataFolderWhenInstalled(std::string_view installedBindir) {
  if (!runsFromFolder("/proc/self/exe", std::string(installedBindir))) return std::optional<std::string>{};
  auto folder = dataFolderFor(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!folder) return folder.error();
  if (auto made = makePrivateFolder(folder.value()); !made) return made.error();
  if (::chdir(folder.value().c_str()) != 0) {
    const int error = errno;
    return Error{"cannot enter the data folder " + folder.value() + ": " + errnoText(error), error};
  }
  return std::optional<std::string>{folder.value()};
}

}  // namespace ovantra::shell
