#pragma once
// Where an installed program keeps what it writes: the speech audio (a.mp3) and its own caches go
// into $XDG_DATA_HOME/ovantra (by default ~/.local/share/ovantra) instead of whatever folder the
// program happened to be started from. A program run from its build folder (by the scripts and
// the tests) keeps working in the folder it was started from, as it always has.
//
// The program moves into the data folder (chdir) once, at start, before any thread exists: the
// file route and the audio writer use names relative to the working folder, and a working
// folder changed while other threads run would be a race.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::shell {

// The data folder for the given values of XDG_DATA_HOME and HOME (either may be null). An
// XDG_DATA_HOME that is empty or not absolute is ignored, as the XDG base-directory rules say.
// An error when neither gives an absolute folder.
Result<std::string> dataFolderFor(const char* xdgDataHome, const char* home);

// Makes the folder and any missing parents, each with mode 0700 (the parents follow the XDG
// rule for base folders); a folder that exists already is left as it is. Fails when the path
// names something that is not a folder, or a folder cannot be made.
Status makePrivateFolder(const std::string& path);

// True when `programFile` (e.g. /proc/self/exe) lies directly in `installedBindir`, after both
// are resolved (so /bin and /usr/bin compare equal where one links to the other). False when
// either cannot be resolved.
bool runsFromFolder(const std::string& programFile, const std::string& installedBindir);

// At the start of main, before any thread: when this program file is the installed one (in
// `installedBindir`), makes the data folder from the environment and makes it the working
// folder, and returns its path; otherwise does nothing and returns no path.
Result<std::optional<std::string>> enterDataFolderWhenInstalled(std::string_view installedBindir);

}  // namespace ovantra::shell
