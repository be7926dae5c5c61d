#pragma once
// The file route: the latest speech audio, a.mp3 in the working directory, read afresh for each
// request. Safe from any thread; takes no lock (a read that overlaps a rewrite of the file gets
// whatever its one read delivered).

#include <optional>
#include <string>
#include <string_view>

namespace ovantra::shell {

inline constexpr const char* kFileRoutePath = "/files/a.mp3";

// Opens `fileName` read-only, asks for its size and reads it once. On failure prints the error's
// text ("open a.mp3: no such file or directory") as one console line and gives nothing.
std::optional<std::string> readAudioFile(const char* fileName = "a.mp3");

// A content type for the audio bytes: the file holds WebM whatever its name says.
std::string_view audioContentType(std::string_view bytes);

}  // namespace ovantra::shell
