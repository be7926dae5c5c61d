#include "platform/single_instance.hpp"

#include "platform/windows_text.hpp"

namespace ovantra::platform {

namespace {

// "Local\": the objects are this logon session's, so another user's copy is never found.
std::wstring objectName(const std::string& name, const wchar_t* what) {
  return L"Local\\" + windows::wide(name) + L"." + what;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& name) {
  // The event first: a later start that finds the mutex must find the event as well.
  HANDLE showRequest = CreateEventW(nullptr, FALSE, FALSE, objectName(name, L"show").c_str());
  if (showRequest == nullptr) return Error{"cannot make the event that brings the window up"};
  HANDLE mutex = CreateMutexW(nullptr, TRUE, objectName(name, L"running").c_str());
  const DWORD made = GetLastError();
  if (mutex == nullptr) {
    CloseHandle(showRequest);
    return Error{"cannot tell whether Ovantra is running already"};
  }
  if (made == ERROR_ALREADY_EXISTS) {
    // The first copy may bring its window to the front, which Windows allows only to the
    // program the person just started, or to one it allows.
    AllowSetForegroundWindow(ASFW_ANY);
    SetEvent(showRequest);
    CloseHandle(mutex);
    CloseHandle(showRequest);
    return std::unique_ptr<SingleInstance>{};
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(mutex, showRequest));
}

SingleInstance::~SingleInstance() {
  ReleaseMutex(static_cast<HANDLE>(mutex));
  CloseHandle(static_cast<HANDLE>(mutex));
  CloseHandle(static_cast<HANDLE>(showRequest));
}

bool SingleInstance::waitForShowRequest(std::chrono::milliseconds limit) {
  return WaitForSingleObject(static_cast<HANDLE>(showRequest), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

namespace {

struct WindowSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK lookAtWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t className[64];
  if (GetClassNameW(window, className, 64) == 0 || std::wstring(className) != L"Chrome_WidgetWin_1") return TRUE;
  const int length = GetWindowTextLengthW(window);
  if (length != static_cast<int>(search->title.size())) return TRUE;
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  if (text != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

bool bringBrowserWindowToFront(const std::string& title) {
  WindowSearch search{windows::wide(title)};
  EnumWindows(lookAtWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(search.found);
  return true;
}

}  // namespace ovantra::platform
