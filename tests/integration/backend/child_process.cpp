#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ovantra::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                           const std::vector<std::string>& environment) {
  std::filesystem::create_directories(workingDirectory);
  errFile = std::filesystem::absolute(workingDirectory + "/stderr.txt").string();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& given : environment) replaced = replaced || nameOf(given) == nameOf(entry);
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& e : environment) envStrings.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  pid = ::fork();
  if (pid == 0) {
    if (::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    // Signals blocked in the test's threads must not stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (errFd >= 0) ::close(errFd);
  outFd = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (pid > 0 && !exitStatus) stop(SIGTERM, std::chrono::seconds(20));
  if (outFd >= 0) ::close(outFd);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffered.find('\n'); end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd < 0) return std::nullopt;
    pollfd p{outFd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(outFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<size_t>(got));
  }
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{outFd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    ssize_t got = ::read(outFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffered.append(chunk, static_cast<size_t>(got));
  }
  std::string rest;
  rest.swap(buffered);
  return rest;
}

std::string ChildProcess::errorOutput() const {
  std::ifstream in(errFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildProcess::running() {
  if (pid <= 0 || exitStatus) return false;
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == pid) {
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus.value_or(-1);
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (!running()) return exitStatus.value_or(-1);
  ::kill(pid, signal);
  int status = wait(timeout);
  if (running()) {
    ::kill(pid, SIGKILL);
    wait(std::chrono::seconds(10));
    return -1;
  }
  return status;
}

}  // namespace ovantra::testing
