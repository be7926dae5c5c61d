#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/files.hpp"
#include "shell/open_browser.hpp"

namespace ovantra::shell {

namespace {

std::wstring wide(const std::string& utf8) { return platform::pathFromUtf8(utf8).wstring(); }

}  // namespace

// The shell hands the address to the default browser; no command line is built from it, so
// nothing in it is interpreted. The shell answers at once: a failure is the error returned, and
// `ended` has nothing more to hear.
Status openInBrowser(const std::string& address, OpenerEnded /*ended*/, const std::string& /*program*/) {
  // The shell would run a program or open a document for other names: only a web address goes.
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    return Error{"not a web address: " + address, 0, ErrorKind::Invalid};
  }
  // The shell may use COM for the hand-over, as its documentation asks of every caller.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = L"open";
  const std::wstring target = wide(address);
  request.lpFile = target.c_str();
  request.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&request);
  const DWORD failure = opened ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) return Error{"the shell could not open the address (error " + std::to_string(failure) + ")",
                            static_cast<int>(failure)};
  return {};
}

}  // namespace ovantra::shell
