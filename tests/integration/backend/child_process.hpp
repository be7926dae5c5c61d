#pragma once
// A program started by a test: standard output read line by line through a pipe, standard error
// collected into a file, ended with SIGTERM (then SIGKILL) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovantra::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` in `workingDirectory` (created if missing); `environment` entries
  // ("NAME=value") are added to this process's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid > 0; }

  // The next line of standard output, or nothing when none came within `timeout` or output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything on standard output until it ends (after the program exited), at most `timeout`.
  std::string readRest(std::chrono::milliseconds timeout);
  std::string errorOutput() const;

  // Sends `signal` and waits for the exit; the exit status, or -1 (killed by a signal / timeout).
  int stop(int signal, std::chrono::milliseconds timeout);
  // Waits for the program to exit by itself.
  int wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid = -1;
  int outFd = -1;
  std::string errFile;
  std::string buffered;
  std::optional<int> exitStatus;
};

}  // namespace ovantra::testing
