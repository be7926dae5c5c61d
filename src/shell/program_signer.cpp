#include "shell/program_signer.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/known_folders.hpp"
#include "shell/devtools_site_session.hpp"

#if OVANTRA_WEBVIEW_SITE
#include <gtk/gtk.h>

#include "shell/web_view_painting.hpp"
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

// A Chromium-based browser over its DevTools pipe, with the profile folder `profileDir`.
Result<ProgramSigner> devToolsSigner(Program program, const CommandLine& flags, const std::string& browser,
                                     const std::string& profileDir) {
  if (profileDir.empty()) return Error{std::string(programName(program)) + ": no data folder (HOME is not set)"};
  DevToolsSiteOptions options;
  options.browser = browser;
  options.profileDir = profileDir;
  options.userAgent = room::kCurrentUserAgent;
  options.extraCaFile = flags.endpoints.extraCaFile;
  room::BrowserSite site = makeDevToolsSite(std::move(options));
  return ProgramSigner{{}, std::move(site.session), std::move(site.windows), false};
}

}  // namespace

Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags) {
  if (flags.endpoints.wire == WireProfile::Legacy) return ProgramSigner{};
  if (flags.signer.kind == SignerChoice::Kind::Fixed) return ProgramSigner{room::fixedSigner(flags.signer.value), nullptr, nullptr, false};
  if (flags.signer.kind == SignerChoice::Kind::DevTools) {
    return devToolsSigner(program, flags, flags.signer.value, platform::configFile("site-chromium"));
  }
  const std::string name = programName(program);
  const std::string instead = "; pass --signer fixed:VALUE or --wire legacy";
#if OVANTRA_WEBVIEW_SITE
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    return Error{name + ": the web-view signer needs a display (DISPLAY is not set)" + instead};
  }
  paintWebViewsWithoutGl();
  if (!gtk_init_check(nullptr, nullptr)) return Error{name + ": the web-view signer cannot open the display" + instead};
  WebViewSiteOptions options;
  options.storeDir = platform::configFile("site");
  options.userAgent = room::kCurrentUserAgent;
  options.extraCaFile = flags.endpoints.extraCaFile;
  if (options.storeDir.empty()) return Error{name + ": no data folder (HOME is not set)"};
  room::BrowserSite site = makeWebViewSite(std::move(options));
  return ProgramSigner{{}, std::move(site.session), std::move(site.windows), true};
#else
  // Without a web view (the Windows program), Microsoft Edge is the site session where it is
  // installed, with a profile of ours that stays on this machine.
  if (const std::string edge = platform::installedEdge(); !edge.empty()) {
    return devToolsSigner(program, flags, edge, platform::localDataFile("site"));
  }
  return Error{name + ": this build has no web view, so it cannot use the web-view signer" + instead};
#endif
}

app::SiteOptions programSiteOptions(const CommandLine& flags, const ProgramSigner& signer) {
  app::SiteOptions site;
  site.cookieFile = flags.cookieFile;
  site.session = signer.site;
  site.windows = signer.windows;
  site.verificationWait = std::chrono::seconds(flags.verificationWaitSeconds);
  return site;
}

void setUpAccount(app::App& app, const CommandLine& flags, const ProgramSigner& signer) {
  if (!signer.site || !signer.windows) return;
  app::SiteAccountOptions options;
  options.session = signer.site;
  options.windows = signer.windows;
  options.signInUrl = flags.loginUrl.empty() ? room::defaultSignInUrl(flags.endpoints.liveOrigin) : flags.loginUrl;
  options.siteUrl = flags.endpoints.liveOrigin + "/";
  options.nameFile = platform::configFile("account.json");
  app.setAccount(std::move(options));
}

}  // namespace ovantra::shell
