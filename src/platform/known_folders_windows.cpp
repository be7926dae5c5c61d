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

std::string localDataFile(std::string_view name) { return knownFolderFile(FOLDERID_LocalAppData, name); }

namespace {

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The default value of an App Paths key: the program's full path.
std::wstring registeredProgram(HKEY root, const wchar_t* program) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  wchar_t value[MAX_PATH * 2];
  DWORD size = sizeof value;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return L"";
  std::wstring path(value);
  // A value may come quoted.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  return path;
}

std::wstring knownFolder(REFKNOWNFOLDERID folder) {
  wchar_t* path = nullptr;
  std::wstring text;
  if (SUCCEEDED(SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &path)) && path) text = path;
  CoTaskMemFree(path);
  return text;
}

}  // namespace

std::string installedEdge() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::wstring path = registeredProgram(root, L"msedge.exe");
    if (!path.empty() && isFile(path)) return windows::utf8(path);
  }
  for (REFKNOWNFOLDERID folder : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFilesX64}) {
    const std::wstring base = knownFolder(folder);
    if (base.empty()) continue;
    const std::wstring path = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (isFile(path)) return windows::utf8(path);
  }
  return "";
}

// Where the installer puts it ($LOCALAPPDATA\Programs\Ovantra), which is also Windows' default
// for the user's program folder; built from the local folder as the installer builds it, so that
// the two agree where that folder was moved.
std::string installedProgramFolder() {
  const std::wstring local = knownFolder(FOLDERID_LocalAppData);
  if (local.empty()) return "";
  return windows::utf8(local) + "\\Programs\\Ovantra";
}

std::string runningProgramFile() {
  // A path longer than MAX_PATH is cut and reported as such; the buffer grows until it fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      return windows::utf8(path);
    }
    if (path.size() >= 32768) return "";
    path.resize(path.size() * 2);
  }
}

}  // namespace ovantra::platform
