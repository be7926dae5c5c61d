#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include "platform/known_folders.hpp"
#include "platform/windows_text.hpp"

namespace ovantra::platform {

namespace {

// <known folder>\Ovantra\<name>; empty when Windows does not say where the folder is.
std::string knownFolderFile(REFKNOWNFOLDERID folder, std::string_view name) {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &path);
  std::string text = SUCCEEDED(result) && path ? windows::utf8(path) : "";
  CoTaskMemFree(path);  // also after a failure, which may have allocated
  if (text.empty()) return "";
  return text + "\\Ovantra\\" + std::string(name);
}

}  // namespace

// Settings follow the user between machines of a domain; caches stay on this one.
std::string configFile(std::string_view name) { return knownFolderFile(FOLDERID_RoamingAppData, name); }

std::string cacheFile(std::string_view name) { return knownFolderFile(FOLDERID_LocalAppData, name); }

}  // namespace ovantra::platform
