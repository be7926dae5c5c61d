#pragma once
// The one file the program writes: ./a.mp3, holding the latest utterance.
// Safe from any thread: writes are whole and one at a time within the process.

#include <string_view>

namespace ovantra::tts {

// Replaces the content of `path` (created when missing, else truncated) with `bytes` and
// gives it the permission bits 0666 whatever the umask says. Returns false when the file
// could not be written whole.
bool writeAudioFile(std::string_view bytes, const char* path);

}  // namespace ovantra::tts
