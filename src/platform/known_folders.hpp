#pragma once
// Where the program keeps its files of the user's own. Linux: the XDG base folders
// ($XDG_CONFIG_HOME/ovantra, else ~/.config/ovantra; $XDG_CACHE_HOME/ovantra, else
// ~/.cache/ovantra). Windows: the roaming application data folder for settings
// (%APPDATA%\Ovantra), the local one for caches (%LOCALAPPDATA%\Ovantra).

#include <string>
#include <string_view>

namespace ovantra::platform {

// The settings folder's file `name` (UTF-8); empty when the folder is not known.
std::string configFile(std::string_view name);

// The cache folder's file `name`; empty when the folder is not known. What is kept there can be
// fetched again (the voice list): losing it costs a request.
std::string cacheFile(std::string_view name);

// The file `name` among what the program keeps on this machine only (a browser profile of its
// own, which holds the site's cookies and a cache): Linux: the settings folder (as configFile);
// Windows: the local application data folder (%LOCALAPPDATA%\Ovantra), never the roaming one.
// Empty when the folder is not known.
std::string localDataFile(std::string_view name);

// Microsoft Edge's program file where Windows registers it (App Paths, for the machine, then for
// the user), else at its usual places under Program Files; empty when there is none, and always
// on Linux.
std::string installedEdge();

// The folder the installer puts the program in, where the program it installed runs from:
// Windows: %LOCALAPPDATA%\Programs\Ovantra (a program folder of the user's own, no administrator
// needed). Empty on Linux, where the package's folder is fixed when the program is built.
std::string installedProgramFolder();

// The running program's own file, links resolved (UTF-8); empty when the system does not say.
std::string runningProgramFile();

}  // namespace ovantra::platform
