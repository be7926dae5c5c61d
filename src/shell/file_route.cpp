#include "shell/file_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/file_descriptor.hpp"
#include "log/log.hpp"

namespace ovantra::shell {
namespace {

// "<operation> <file>: <reason>", the reason in lower case as the page's diagnostics have it.
void printError(const char* operation, const char* fileName, int error) {
  char buffer[256];
#ifdef _WIN32
  std::string reason = strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : "unknown error";
#else
  std::string reason = strerror_r(error, buffer, sizeof buffer);
#endif
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  log::console(std::string(operation) + " " + fileName + ": " + reason);
}

#ifdef _WIN32
// The C runtime's descriptors: bytes as they are (no text-mode translation), not inherited.
int openForReading(const char* fileName) { return ::_open(fileName, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
using FileInfo = struct _stat64;
int statOf(int file, FileInfo* info) { return ::_fstat64(file, info); }
long long readInto(int file, std::string& bytes) {
  return ::_read(file, bytes.data(), static_cast<unsigned>(std::min<size_t>(bytes.size(), 0x7fffffff)));
}
#else
int openForReading(const char* fileName) { return ::open(fileName, O_RDONLY | O_CLOEXEC); }
using FileInfo = struct stat;
int statOf(int file, FileInfo* info) { return ::fstat(file, info); }
long long readInto(int file, std::string& bytes) { return ::read(file, bytes.data(), bytes.size()); }
#endif

}  // namespace

std::optional<std::string> readAudioFile(const char* fileName) {
  FileDescriptor file(openForReading(fileName));
  if (file.get() < 0) {
    printError("open", fileName, errno);
    return std::nullopt;
  }
  FileInfo info{};
  if (statOf(file.get(), &info) != 0) {
    printError("stat", fileName, errno);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0), '\0');
  if (bytes.empty()) return bytes;
  long long got;
  do {
    got = readInto(file.get(), bytes);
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
