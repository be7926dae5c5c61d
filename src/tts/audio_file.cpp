#include "tts/audio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ovantra::tts {

namespace {

// Overlapping utterances must never interleave their bytes in the file.
std::mutex audioFileMutex;

}  // namespace

bool writeAudioFile(std::string_view bytes, const char* path) {
  std::lock_guard lock(audioFileMutex);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The umask trims the mode given to open(); the file is meant to be 0666 all the same.
  // Failure here (someone else's file) is harmless: the content is what matters.
  (void)::fchmod(fd, 0666);
  bool whole = true;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      whole = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) whole = false;
  return whole;
}

}  // namespace ovantra::tts
