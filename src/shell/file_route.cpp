#include "shell/file_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.hpp"
#include "log/log.hpp"

namespace ovantra::shell {
namespace {

// "<operation> <file>: <reason>", the reason in lower case as the page's diagnostics have it.
void printError(const char* operation, const char* fileName, int error) {
  char buffer[256];
  std::string reason = strerror_r(error, buffer, sizeof buffer);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  log::console(std::string(operation) + " " + fileName + ": " + reason);
}

}  // namespace

std::optional<std::string> readAudioFile(const char* fileName) {
  FileDescriptor file(::open(fileName, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    printError("open", fileName, errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    printError("stat", fileName, errno);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0), '\0');
  if (bytes.empty()) return bytes;
  ssize_t got;
  do {
    got = ::read(file.get(), bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    printError("read", fileName, errno);
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(got));  // a file that shrank meanwhile delivers less
  return bytes;
}

std::string_view audioContentType(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) return "audio/webm";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "ID3") return "audio/mpeg";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "OggS") return "audio/ogg";
  return "application/octet-stream";
}

}  // namespace ovantra::shell
