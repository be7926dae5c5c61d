#pragma once
// The process's standard output and error.

#include <string_view>

namespace ovantra::platform {

enum class StandardStream { Out, Err };

// Writes all of `utf8` to the stream, as far as the stream takes it; there is nowhere left to
// report a failing diagnostic stream. A Windows console is handed the text as UTF-16, so that
// Chinese comments show as such whatever the console's code page.
void writeStandardStream(StandardStream stream, std::string_view utf8);

// For a Windows window program (which starts without a console): when it was given no standard
// output, its output and error go to the console of the program that started it, if that has one
// (a command prompt), and nowhere otherwise. Does nothing on Linux, and nothing when the streams
// were given (a pipe, a file).
void reachParentConsole();

// Makes sure the program has a console to show its lines in: a window of its own, titled
// `title`, when it has none (Windows); closing that window asks the program to stop, as Ctrl+C
// does. True when there is a console now. Linux: true when standard output is a terminal.
bool openConsoleWindow(std::string_view title);

}  // namespace ovantra::platform
