#include "shell/file_route.hpp"

#include "log/log.hpp"
#include "platform/files.hpp"

namespace ovantra::shell {

std::optional<std::string> readAudioFile(const char* fileName) {
  platform::WholeFile file = platform::readWholeFile(fileName);
  if (!file.bytes) {
    // "<step> <file>: <reason>", the reason in lower case as the page's diagnostics have it.
    log::console(std::string(file.failedStep) + " " + fileName + ": " + platform::errorText(file.error));
  }
  return std::move(file.bytes);
}

std::string_view audioContentType(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) return "audio/webm";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "ID3") return "audio/mpeg";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "OggS") return "audio/ogg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE") return "audio/wav";
  return "application/octet-stream";
}

}  // namespace ovantra::shell
