#pragma once
// Linux only: a program run as a filter, bytes in on its standard input and bytes out on its
// standard output, such as espeak-ng speaking a text. Its input is never its command line, so
// that what it reads cannot turn into an option of its.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovantra::platform {

struct FilterRun {
  std::string program;  // looked up on PATH when it holds no slash
  std::vector<std::string> arguments;  // after the program's own name, each one argument
  std::string input;    // written to its standard input, which is then closed
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
  std::size_t maxOutput = 64 * 1024 * 1024;  // more than this is an error
};

// What the program wrote, once it has exited with status 0. Its standard error goes nowhere.
// Errors: it could not start (ErrorKind::Invalid when there is no such program), it ended with
// another status or by a signal, it wrote too much, the deadline (Timeout) or a stop request
// (Cancelled): the program is then killed and waited for. Safe from any thread.
Result<std::string> runFilter(const FilterRun& run);

}  // namespace ovantra::platform
