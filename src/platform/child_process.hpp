#pragma once
// A program started with a pipe pair of its own beside standard streams that go nowhere: it reads
// our messages on its descriptor 3 and writes its own on its descriptor 4, as Chromium-based
// browsers take the DevTools protocol with --remote-debugging-pipe. Linux: the descriptors
// themselves (posix_spawn, every signal at its default). Windows: C runtime descriptors 3 and 4
// handed over in the start-up information, as the C runtime of the child reads them; only those
// handles are inherited, and the child and whatever it starts end with this program (a job).
//
// And a folder that one process at a time may use (the browser's profile): a lock that goes with
// the process that holds it, however it ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovantra::platform {

class PipedChild {
 public:
  // `arguments` come after the program's own name; each reaches the child as one argument.
  static Result<std::unique_ptr<PipedChild>> start(const std::string& program, const std::vector<std::string>& arguments);
  ~PipedChild();  // ends the child as end() does, with no grace
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes all of `bytes` to the child; false when it no longer reads. One writer at a time.
  bool write(std::string_view bytes);
  // Reads what the child wrote, at most `size` bytes; 0 once it closed its end or ended, and
  // after closeReading(). One reader at a time.
  std::size_t read(char* buffer, std::size_t size);
  // Closes our writing end: the child sees the end of its input.
  void closeWriting();
  // Waits up to `grace` for the child to end by itself, then ends it; returns once it is gone.
  void end(std::chrono::milliseconds grace);
  // Waits up to `limit` for the child to end by itself; true when it has.
  bool endedWithin(std::chrono::milliseconds limit);

  struct System;

 private:
  explicit PipedChild(std::unique_ptr<System> system);
  std::unique_ptr<System> system;
};

// Starts a program that lives on its own (a browser window): its standard streams go nowhere, no
// handle or descriptor of ours is handed to it, and it outlives this program.
Status startProgram(const std::string& program, const std::vector<std::string>& arguments);

class FolderLock {
 public:
  // Takes the lock file `name` in `folder`. Taken by another process: ErrorKind::Invalid.
  static Result<std::unique_ptr<FolderLock>> take(const std::string& folder, const std::string& name);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  struct System;

 private:
  explicit FolderLock(std::unique_ptr<System> system);
  std::unique_ptr<System> system;
};

}  // namespace ovantra::platform
