#include <unistd.h>

#include <cerrno>

#include "platform/standard_streams.hpp"

namespace ovantra::platform {

void writeStandardStream(StandardStream stream, std::string_view utf8) {
  const int fd = stream == StandardStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t written = ::write(fd, utf8.data(), utf8.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    utf8.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace ovantra::platform

namespace ovantra::platform {

// A Linux program has the standard streams it was started with; there is nothing to reach.
void reachParentConsole() {}

bool openConsoleWindow(std::string_view /*title*/) { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace ovantra::platform
