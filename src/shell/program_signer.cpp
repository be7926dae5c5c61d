#include "shell/program_signer.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/known_folders.hpp"
#if OVANTRA_DEVTOOLS_SITE
#include "shell/devtools_site_session.hpp"
#endif

#if OVANTRA_WEBVIEW_SITE
#include <gtk/gtk.h>

#include "shell/webview_site_session.hpp"
#endif

namespace ovantra::shell {
namespace {

const char* programName(Program program) { return program == Program::Desktop ? "ovantra" : "ovantra-headless"; }

#if OVANTRA_WEBVIEW_SITE
bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

#endif

}  // namespace

Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags) {
  if (flags.endpoints.wire == WireProfile::Legacy) return ProgramSigner{};
  if (flags.signer.kind == SignerChoice::Kind::Fixed) return ProgramSigner{room::fixedSigner(flags.signer.value), nullptr, false};
  if (flags.signer.kind == SignerChoice::Kind::DevTools) {
#if !OVANTRA_DEVTOOLS_SITE
    return Error{std::string(programName(program)) + ": this build cannot start a browser over DevTools yet" +
                 "; pass --signer fixed:VALUE or --wire legacy"};
#else
    DevToolsSiteOptions options;
    options.browser = flags.signer.value;
    options.profileDir = platform::configFile("site-chromium");
    options.userAgent = room::kCurrentUserAgent;
    options.extraCaFile = flags.endpoints.extraCaFile;
    if (options.profileDir.empty()) return Error{std::string(programName(program)) + ": no data folder (HOME is not set)"};
    return ProgramSigner{{}, makeDevToolsSiteSession(std::move(options)), false};
#endif
  }

  const std::string name = programName(program);
  const std::string instead = "; pass --signer fixed:VALUE or --wire legacy";
#if OVANTRA_WEBVIEW_SITE
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    return Error{name + ": the web-view signer needs a display (DISPLAY is not set)" + instead};
  }
  if (!gtk_init_check(nullptr, nullptr)) return Error{name + ": the web-view signer cannot open the display" + instead};
  WebViewSiteOptions options;
  options.storeDir = platform::configFile("site");
  options.userAgent = room::kCurrentUserAgent;
  options.extraCaFile = flags.endpoints.extraCaFile;
  if (options.storeDir.empty()) return Error{name + ": no data folder (HOME is not set)"};
  return ProgramSigner{{}, makeWebViewSiteSession(std::move(options)), true};
#else
  return Error{name + ": this build has no web view, so it cannot use the web-view signer" + instead};
#endif
}

}  // namespace ovantra::shell
