#include "shell/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#if OVANTRA_WEBVIEW_SIGNER
#include <glib-unix.h>
#endif

namespace ovantra::shell {
namespace {

std::atomic<int> wakeWriter{-1};
int wakeReader = -1;

void wakeOnStopSignal(int) {
  const int savedErrno = errno;
  const int fd = wakeWriter.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

#if OVANTRA_WEBVIEW_SIGNER
gboolean quitLoop(gint, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}
#endif

}  // namespace

Status catchStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error{std::string("cannot make the stop-signal pipe: ") + std::strerror(errno)};
  }
  wakeReader = fds[0];
  wakeWriter.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = wakeOnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return {};
}

void waitForStopSignal(bool runGtkLoop) {
  const sigset_t signals = stopSignals();
  // A signal held pending while blocked runs the handler as soon as this unblocks.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
#if OVANTRA_WEBVIEW_SIGNER
  if (runGtkLoop) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(wakeReader, G_IO_IN, quitLoop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return;
  }
#else
  (void)runGtkLoop;
#endif
  const int flags = ::fcntl(wakeReader, F_GETFL);
  ::fcntl(wakeReader, F_SETFL, flags & ~O_NONBLOCK);
  char byte = 0;
  while (::read(wakeReader, &byte, 1) < 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace ovantra::shell
