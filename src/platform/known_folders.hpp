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

}  // namespace ovantra::platform
