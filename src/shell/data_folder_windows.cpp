#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "shell/data_folder.hpp"

namespace ovantra::shell {

// Installed (the installer's folder, %LOCALAPPDATA%\Programs\Ovantra), the program works in
// %LOCALAPPDATA%\Ovantra: the audio it writes stays on this machine, beside its browser profiles,
// and out of the program folder. Run from anywhere else (the portable zip, the build folder), it
// keeps to the folder it was started from. The folders are compared as files (volume and index),
// so short names and letter case do not matter.
Result<std::optional<std::string>> enterDataFolderWhenInstalled(std::string_view /*installedBindir*/) {
  const std::string installed = platform::installedProgramFolder();
  const std::string program = platform::runningProgramFile();
  if (installed.empty() || program.empty()) return std::optional<std::string>{};
  const auto installedFolder = platform::fileStatus(installed);
  const std::string programFolder = program.substr(0, program.find_last_of("\\/"));
  const auto runningFolder = platform::fileStatus(programFolder);
  if (!installedFolder || !runningFolder || installedFolder->volume != runningFolder->volume ||
      installedFolder->file != runningFolder->file) {
    return std::optional<std::string>{};
  }
  std::string folder = platform::localDataFile("");
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.empty()) return Error{"no folder for the program's data: Windows names no local application data folder"};
  if (!platform::makePrivateFolder(folder)) return Error{"cannot make the data folder " + folder};
  std::error_code failed;
  std::filesystem::current_path(platform::pathFromUtf8(folder), failed);
  if (failed) return Error{"cannot enter the data folder " + folder + ": " + failed.message(), failed.value()};
  return std::optional<std::string>{folder};
}

}  // namespace ovantra::shell
