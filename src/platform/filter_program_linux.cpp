#include "platform/filter_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_descriptor.hpp"
#include "platform/spawn_linux.hpp"

namespace ovantra::platform {
namespace {

constexpr int kPollSliceMs = 50;  // how often a stop request is looked at

Error systemError(const char* step, int error) { return Error{std::string(step) + ": " + std::strerror(error), error}; }

// Waits for the child, killing it first when `kill`; its exit status as waitpid gives it.
int reap(pid_t pid, bool kill) {
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::string> runFilter(const FilterRun& run) {
  // The input goes through a socket rather than a pipe: a send can say MSG_NOSIGNAL, so a
  // program that exits before reading everything costs an EPIPE, never this process's SIGPIPE.
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return systemError("socketpair", errno);
  FileDescriptor toChild(input[0]), childInput(input[1]);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return systemError("pipe", errno);
  FileDescriptor fromChild(output[0]), childOutput(output[1]);
  ::shutdown(childInput.get(), SHUT_WR);
  ::shutdown(toChild.get(), SHUT_RD);

  pid_t pid = 0;
  // Standard error goes nowhere; the input and output move onto 0 and 1.
  const int spawned =
      spawnWithDefaults(run.program, run.arguments, {{childInput.get(), 0}, {childOutput.get(), 1}}, 0, pid, true);
  childInput.reset();
  childOutput.reset();
  if (spawned != 0) {
    Error error = systemError(run.program.c_str(), spawned);
    if (spawned == ENOENT || spawned == EACCES) error.kind = ErrorKind::Invalid;
    return error;
  }

  ::fcntl(toChild.get(), F_SETFL, ::fcntl(toChild.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (run.input.empty()) toChild.reset();
  std::string out;
  char buffer[16384];
  while (true) {
    if (run.stop.stop_requested()) {
      reap(pid, true);
      return Error{run.program + ": 已取消", 0, ErrorKind::Cancelled};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= run.deadline) {
      reap(pid, true);
      return Error{run.program + ": 超时", 0, ErrorKind::Timeout};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now).count();
    const int wait = static_cast<int>(std::clamp<long long>(left, 1, kPollSliceMs));
    pollfd fds[2];
    int count = 0;
    fds[count++] = pollfd{fromChild.get(), POLLIN, 0};
    if (toChild.get() >= 0) fds[count++] = pollfd{toChild.get(), POLLOUT, 0};
    const int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      reap(pid, true);
      return systemError("poll", error);
    }
    if (ready <= 0) continue;
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t sent = ::send(toChild.get(), run.input.data() + written, run.input.size() - written, MSG_NOSIGNAL);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A program that stopped reading gets no more; what it wrote still counts.
      if (written == run.input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) toChild.reset();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(fromChild.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // it closed its output: it has ended, or is about to
      out.append(buffer, static_cast<std::size_t>(got));
      if (out.size() > run.maxOutput) {
        reap(pid, true);
        return Error{run.program + ": 输出过多"};
      }
    }
  }
  toChild.reset();
  // The output is closed; a program that keeps running without it is ended at the deadline.
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return systemError("waitpid", errno);
    if (run.stop.stop_requested() || std::chrono::steady_clock::now() >= run.deadline) {
      const bool cancelled = run.stop.stop_requested();
      reap(pid, true);
      return Error{run.program + (cancelled ? ": 已取消" : ": 超时"), 0,
                   cancelled ? ErrorKind::Cancelled : ErrorKind::Timeout};
    }
    ::usleep(5000);
  }
  if (WIFSIGNALED(status)) return Error{run.program + ": ended by signal " + std::to_string(WTERMSIG(status))};
  if (WEXITSTATUS(status) != 0)
    return Error{run.program + ": exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status)};
  return out;
}

}  // namespace ovantra::platform
