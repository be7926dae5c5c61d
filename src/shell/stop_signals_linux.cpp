#include "shell/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#if OVANTRA_WEBVIEW_SIGNER
#include <glib-unix.h>
#endif

namespace ovantra::shell {
namespace {

pthread_t mainThread;

// Runs only on a thread that does not block the signals, which is one a library started before
// main could block them: the signal goes on to the main thread, where it waits to be taken.
void forwardToMainThread(int signal) { pthread_kill(mainThread, signal); }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

#if OVANTRA_WEBVIEW_SIGNER
gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}
#endif

}  // namespace

Status catchStopSignals() {
  mainThread = pthread_self();
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action {};
  action.sa_handler = forwardToMainThread;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return Error{"cannot catch SIGINT and SIGTERM"};
  }
  return {};
}

void requestStop() { pthread_kill(mainThread, SIGTERM); }

void ignoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

void waitForStopSignal(bool runGtkLoop) {
  const sigset_t signals = stopSignals();
#if OVANTRA_WEBVIEW_SIGNER
  if (runGtkLoop) {
    // GLib's own handlers take over (they wake the loop from whichever thread runs them); a
    // signal held pending here until now is delivered as soon as this thread unblocks it.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop);
    guint terminate = g_unix_signal_add(SIGTERM, quitLoop, loop);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    g_main_loop_run(loop);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    g_main_loop_unref(loop);
    return;
  }
#else
  (void)runGtkLoop;
#endif
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace ovantra::shell
