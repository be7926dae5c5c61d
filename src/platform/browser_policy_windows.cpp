/*
 * Looks in the registry for a policy that keeps Edge or Chrome from being debugged remotely. The
 * program's file name picks the registry key, and two policies are then read in turn, each from
 * the machine's hive before the user's. The first one that forbids debugging is returned by name.
 */
#include "platform/browser_policy.hpp"

#include <cwctype>

#include "platform/windows_text.hpp"

namespace ovantra::platform {

namespace {

std::wstring lowerFileName(const std::string& path) {
  std::wstring name = windows::wide(path);
  const auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name;
}

std::optional<DWORD> policyValue(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // The flag accepts a DWORD only, so a value of another type counts as unset, like a missing one.
  if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> remoteDebuggingForbiddenBy(const std::string& browserPath) {
  const std::wstring program = lowerFileName(browserPath);
  const wchar_t* key = program == L"msedge.exe"   ? L"SOFTWARE\\Policies\\Microsoft\\Edge"
                       : program == L"chrome.exe" ? L"SOFTWARE\\Policies\\Google\\Chrome"
                                                  : nullptr;
  if (key == nullptr) return std::nullopt;
  // A machine policy wins over the user's, as the browser reads them.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const auto allowed = policyValue(root, key, L"RemoteDebuggingAllowed");
    if (allowed && *allowed == 0) return std::string("RemoteDebuggingAllowed");
    // Any other machine value settles this policy: with 1 for the machine and 0 for the user, the
    // user's is not read, and the search moves on to DeveloperToolsAvailability.
    if (allowed) break;
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const auto tools = policyValue(root, key, L"DeveloperToolsAvailability");
    if (tools && *tools == 2) return std::string("DeveloperToolsAvailability");
    if (tools) break;
  }
  return std::nullopt;
}

}  // namespace ovantra::platform
