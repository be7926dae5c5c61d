#pragma once
// The one file the program writes: ./a.mp3, holding the latest utterance.
// Safe from any thread: writes are whole and one at a time within the process.

#include <string_view>

namespace ovantra::tts {

// Replaces `path` with a file holding `bytes`, with the permission bits 0666 whatever the umask
// says. The bytes go to a temporary file beside it that is then renamed over it, so a reader
// sees either the old file or the new one, never a part. Returns false when the file could not
// be written whole (the old one then stays as it was).
bool writeAudioFile(std::string_view bytes, const char* path);

}  // namespace ovantra::tts
