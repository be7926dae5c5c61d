#pragma once
// Linux: how this module starts programs (child_process_linux.cpp, filter_program_linux.cpp).

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ovantra::platform {

// posix_spawn with the standard streams on /dev/null, `moves` (from, to) dup2'd into place after
// that, and every signal at its default and none blocked, whatever this process ignores (a
// SIGPIPE ignored here would stay ignored across the exec). `searchPath`: a program name without
// a slash is looked up on PATH (posix_spawnp). The error number, or 0.
int spawnWithDefaults(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::pair<int, int>>& moves, short extraFlags, pid_t& pid,
                      bool searchPath = false);

}  // namespace ovantra::platform
