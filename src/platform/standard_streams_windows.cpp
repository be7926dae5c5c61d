#include "platform/standard_streams.hpp"

#include <cstdio>

#include "platform/windows_text.hpp"

namespace ovantra::platform {

void writeStandardStream(StandardStream stream, std::string_view utf8) {
  HANDLE handle = GetStdHandle(stream == StandardStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console: WriteFile would have the bytes read in the console's code page.
    std::wstring text = windows::wide(utf8);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  // A file or a pipe: the bytes as they are, UTF-8 as on Linux.
  while (!utf8.empty()) {
    DWORD chunk = utf8.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(utf8.size());
    DWORD written = 0;
    if (!WriteFile(handle, utf8.data(), chunk, &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

namespace {

bool given(DWORD stream) {
  HANDLE handle = GetStdHandle(stream);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The streams that were given nothing (handles, and the C runtime's streams that std::cout and
// std::cerr write to) go to the console that is attached now; given ones stay as they are.
void useAttachedConsole(bool outGiven, bool errGiven) {
  if (outGiven && errGiven) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  FILE* reopened = nullptr;
  if (!outGiven) {
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) == 0) setvbuf(stdout, nullptr, _IONBF, 0);
  }
  if (!errGiven) {
    SetStdHandle(STD_ERROR_HANDLE, console);
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) == 0) setvbuf(stderr, nullptr, _IONBF, 0);
  }
}

}  // namespace

void reachParentConsole() {
  const bool outGiven = given(STD_OUTPUT_HANDLE);
  const bool errGiven = given(STD_ERROR_HANDLE);
  if (outGiven && errGiven) return;
  if (AttachConsole(ATTACH_PARENT_PROCESS)) useAttachedConsole(outGiven, errGiven);
}

bool openConsoleWindow(std::string_view title) {
  if (GetConsoleWindow() != nullptr) return true;
  const bool outGiven = given(STD_OUTPUT_HANDLE);
  const bool errGiven = given(STD_ERROR_HANDLE);
  if (!AllocConsole()) return false;
  SetConsoleTitleW(windows::wide(title).c_str());
  useAttachedConsole(outGiven, errGiven);
  return true;
}

}  // namespace ovantra::platform
