#include "shell/open_browser.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/program_environment.hpp"

namespace ovantra::shell {
namespace {

// posix_spawnattr_t with its clean-up; each step's failure is an errno value.
class SpawnAttributes {
 public:
  SpawnAttributes() { failure = posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() {
    if (failure == 0) posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The child starts with no signal blocked and the usual actions for the signals a caller
  // commonly blocks or ignores (SIGPIPE ignored would be inherited across exec).
  int prepare() {
    if (failure != 0) return failure;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
    if (int error = posix_spawnattr_setsigmask(&attributes, &none)) return error;
    if (int error = posix_spawnattr_setsigdefault(&attributes, &defaults)) return error;
    return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawnattr_t* get() { return &attributes; }

 private:
  posix_spawnattr_t attributes{};
  int failure = 0;
};

std::string describeEnd(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return program + " ended with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return program + " was ended by signal " + std::to_string(WTERMSIG(status));
  return program + " ended abnormally";
}

}  // namespace

Status openInBrowser(const std::string& address, OpenerEnded ended, const std::string& program) {
  SpawnAttributes attributes;
  if (int error = attributes.prepare()) {
    return Error{"cannot start " + program + ": " + std::strerror(error), error};
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  // The person's browser gets the person's environment, not what this program set for its own
  // web views (a browser built on WebKit would paint without its GPU).
  std::vector<std::string> environment = platform::environmentAsFound();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (int error = posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), envp.data())) {
    return Error{"cannot start " + program + ": " + std::strerror(error), error};
  }
  std::thread([child, program, ended = std::move(ended)] {
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    std::string failure =
        waited < 0 ? "cannot learn how " + program + " ended: " + std::strerror(errno) : describeEnd(program, status);
    if (ended) ended(failure);
  }).detach();
  return {};
}

}  // namespace ovantra::shell
