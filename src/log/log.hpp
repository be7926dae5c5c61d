#pragma once
// The program's three diagnostic outlets.
//   console(): a plain line on standard output.
//   line():    a log line on standard error, prefixed with the local "YYYY/MM/DD HH:MM:SS ".
//   error():   an error-level structured line on standard error:
//              time="<RFC 3339 local time>" level=error msg=<message, quoted when needed>
// Every call writes its whole line with one write under a per-stream lock, so lines of
// different threads never interleave. All functions are safe from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ovantra::log {

// Writes `text` and a line feed to standard output.
void console(std::string_view text);

// Writes the date/time prefix, `text`, and a line feed unless `text` already ends in one.
void line(std::string_view text);

// Writes one structured error line with `message`.
void error(std::string_view message);

// The value of a key=value pair as the structured line writes it: as it stands when it is
// made only of letters, digits and - . _ / @ ^ +, else double-quoted with escapes.
std::string structuredValue(std::string_view value);

enum class Stream { Out, Err };
using Sink = std::function<void(Stream, std::string_view)>;

// Test seam: while a sink is installed every finished line goes to it instead of the file
// descriptors. Passing an empty function restores the real outlets.
void setSinkForTesting(Sink sink);

// Collects everything written while it lives (tests only).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string out() const;
  std::string err() const;

 private:
  mutable std::mutex mutex;
  std::string outText;
  std::string errText;
};

}  // namespace ovantra::log
