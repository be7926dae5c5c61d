#include "shell/program_signer.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#if OVANTRA_WEBVIEW_SIGNER
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "shell/webview_signer.hpp"
#endif

namespace ovantra::shell {
namespace {

const char* programName(Program program) { return program == Program::Desktop ? "ovantra" : "ovantra-headless"; }

#if OVANTRA_WEBVIEW_SIGNER
bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}
#endif

}  // namespace

Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags) {
  if (flags.endpoints.wire == WireProfile::Legacy) return ProgramSigner{};
  if (flags.signer.kind == SignerChoice::Kind::Fixed) return ProgramSigner{room::fixedSigner(flags.signer.value)};

  const std::string name = programName(program);
  const std::string instead = "; pass --signer fixed:VALUE or --wire legacy";
#if OVANTRA_WEBVIEW_SIGNER
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    return Error{name + ": the web-view signer needs a display (DISPLAY is not set)" + instead};
  }
  if (!gtk_init_check(nullptr, nullptr)) return Error{name + ": the web-view signer cannot open the display" + instead};
  WebViewSignerOptions options;
  options.extraCaFile = flags.endpoints.extraCaFile;
  return ProgramSigner{webViewSigner(std::move(options)), true};
#else
  return Error{name + ": this build has no web view, so it cannot use the web-view signer" + instead};
#endif
}

void waitForStopSignal(const ProgramSigner& signer, const sigset_t& stopSignals) {
#if OVANTRA_WEBVIEW_SIGNER
  if (signer.usesGtk) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop);
    guint terminate = g_unix_signal_add(SIGTERM, quitLoop, loop);
    // Only this thread takes the signals: every other thread keeps them blocked.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    g_main_loop_run(loop);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    g_main_loop_unref(loop);
    return;
  }
#else
  (void)signer;
#endif
  int received = 0;
  sigwait(&stopSignals, &received);
}

}  // namespace ovantra::shell
