#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/spawn_linux.hpp"

namespace ovantra::platform {

namespace {


}  // namespace

struct PipedChild::System {
  pid_t pid = 0;
  int toChild = -1;
  int fromChild = -1;
  bool reaped = false;
};

Result<std::unique_ptr<PipedChild>> PipedChild::start(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
  // Our ends keep close-on-exec; the child's ends become its descriptors 3 and 4.
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return Error{std::string("pipe: ") + std::strerror(error)};
  }
  // Above 4, so that the moves to 3 and 4 below cannot overwrite one another.
  const int commandsIn = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
  const int answersOut = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  pid_t pid = 0;
  const int spawned = spawnWithDefaults(program, arguments, {{commandsIn, 3}, {answersOut, 4}}, 0, pid);
  ::close(commandsIn);
  ::close(answersOut);
  if (spawned != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return Error{"cannot start " + program + ": " + std::strerror(spawned)};
  }
  auto system = std::make_unique<System>();
  system->pid = pid;
  system->toChild = toChild[1];
  system->fromChild = fromChild[0];
  return std::unique_ptr<PipedChild>(new PipedChild(std::move(system)));
}

PipedChild::PipedChild(std::unique_ptr<System> system) : system(std::move(system)) {}

PipedChild::~PipedChild() {
  end(std::chrono::milliseconds(0));
  if (system->fromChild >= 0) ::close(system->fromChild);
}

namespace {

// A child that has just exited leaves our pipe without a reader: a write then fails with EPIPE and
// raises SIGPIPE on the writing thread, which ends a process that does not ignore it. Blocked on
// this thread for the write, a SIGPIPE that the write raised is taken back before the mask returns.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  }
  ~SigpipeHeldBack() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

  // After a write that failed with EPIPE: the signal it raised goes, unless one was there before.
  void takeBack() {
    if (alreadyPending) return;
    const timespec now{};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipeSignal;
  sigset_t before;
  bool alreadyPending = false;
};

}  // namespace

bool PipedChild::write(std::string_view bytes) {
  SigpipeHeldBack heldBack;
  size_t done = 0;
  while (done < bytes.size()) {
    if (system->toChild < 0) return false;
    const ssize_t n = ::write(system->toChild, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) heldBack.takeBack();
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::size_t PipedChild::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(system->fromChild, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

void PipedChild::closeWriting() {
  if (system->toChild >= 0) ::close(system->toChild);
  system->toChild = -1;
}

void PipedChild::end(std::chrono::milliseconds grace) {
  closeWriting();
  if (system->reaped) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(system->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(system->pid, SIGKILL);
      ::waitpid(system->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  system->reaped = true;
}

bool PipedChild::endedWithin(std::chrono::milliseconds limit) {
  if (system->reaped) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(system->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  system->reaped = true;
  return true;
}

Status startProgram(const std::string& program, const std::vector<std::string>& arguments) {
  pid_t pid = 0;
  // A session of its own: a Ctrl+C at our terminal is not its.
  const int spawned = spawnWithDefaults(program, arguments, {}, POSIX_SPAWN_SETSID, pid);
  if (spawned != 0) return Error{"cannot start " + program + ": " + std::strerror(spawned)};
  // Reaped by a thread of its own, so that it leaves no zombie behind while we run.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

struct FolderLock::System {
  int file = -1;
};

Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return Error{"cannot open " + path + ": " + std::strerror(errno)};
  // The kernel's lock: it goes with the process that held it, however that process ended.
  if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
    ::close(file);
    return Error{path + " is locked by another process", 0, ErrorKind::Invalid};
  }
  auto system = std::make_unique<System>();
  system->file = file;
  return std::unique_ptr<FolderLock>(new FolderLock(std::move(system)));
}

FolderLock::FolderLock(std::unique_ptr<System> system) : system(std::move(system)) {}

FolderLock::~FolderLock() { ::close(system->file); }

}  // namespace ovantra::platform
