#include "shell/data_folder.hpp"

namespace ovantra::shell {

// Nothing installs the Windows program into a folder of its own yet (no installer): wherever it
// runs from, it keeps to the folder it was started from, as a program run from its build folder
// does on Linux.
Result<std::optional<std::string>> enterDataFolderWhenInstalled(std::string_view /*installedBindir*/) {
  return std::optional<std::string>{};
}

}  // namespace ovantra::shell
