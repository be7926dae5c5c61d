#include "platform/standard_streams.hpp"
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

}  // namespace ovantra::platform
