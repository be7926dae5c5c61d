#include "tts/audio_file.hpp"

#include <mutex>
#include <string>

#include "platform/files.hpp"

namespace ovantra::tts {

namespace {

// One writer at a time keeps the order of the renames the order of the calls.
std::mutex audioFileMutex;

}  // namespace

bool writeAudioFile(std::string_view bytes, const char* requestedPath) {
  std::lock_guard lock(audioFileMutex);
  return platform::replaceFile(requestedPath, bytes);
}

}  // namespace ovantra::tts
