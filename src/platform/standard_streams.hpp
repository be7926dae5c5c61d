#pragma once
// The process's standard output and error.

#include <string_view>

namespace ovantra::platform {

enum class StandardStream { Out, Err };

// Writes all of `utf8` to the stream, as far as the stream takes it; there is nowhere left to
// report a failing diagnostic stream. A Windows console is handed the text as UTF-16, so that
// Chinese comments show as such whatever the console's code page.
void writeStandardStream(StandardStream stream, std::string_view utf8);

}  // namespace ovantra::platform
