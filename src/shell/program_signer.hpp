#pragma once
// How each program's rooms reach the live site, as its command line asks: the plain session with
// no signer under the legacy wire profile (it signs with its own fixed value) or with a fixed
// value, or a browser's site session: the hidden web view (its store in the data folder's
// "site"), or a Chromium-based browser (--signer cdp:PATH, its profile in "site-chromium").
//
// Threads: both calls belong on the main thread. With the web view the main thread becomes the
// GTK thread: makeProgramSigner() initialises GTK and makes the session there, and the main
// thread must then run the GTK main loop (runWindow(), or waitForStopSignal() in the headless
// host) for pages to be loaded and signed.

#include <memory>

#include "app/app.hpp"
#include "base/result.hpp"

#include "room/session_windows.hpp"
#include "room/signer.hpp"
#include "room/site_session.hpp"
#include "shell/command_line.hpp"

namespace ovantra::shell {

struct ProgramSigner {
  room::Signer signer;   // for the App's plain site session; empty with the legacy wire profile
  // A browser's site session (the room's page, its signature and its cookies come from it); empty:
  // the plain one, with `signer`.
  std::shared_ptr<room::SiteSession> site;
  // The same session's windows (sign-in, verification); null with the plain session.
  std::shared_ptr<room::SessionWindows> windows;
  bool usesGtk = false;  // the web view: the main thread runs the GTK main loop
};

// An error (its message names the program and what to pass instead) when the chosen signer
// cannot work here: no display, or a build without the web view.
Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags);

// How the App's rooms reach the site with this signer's session (the cookie file, the session,
// its verification windows and their wait).
app::SiteOptions programSiteOptions(const CommandLine& flags, const ProgramSigner& signer);

// With a browser's session, the streamer's account on the site: its sign-in page (--login-url,
// else the live origin's site's), the account's name kept in the settings folder. Nothing with
// the plain session: the page offers no sign-in there. Before the page's first call.
void setUpAccount(app::App& app, const CommandLine& flags, const ProgramSigner& signer);

}  // namespace ovantra::shell
