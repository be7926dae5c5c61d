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

#include "base/result.hpp"

#include "room/signer.hpp"
#include "room/site_session.hpp"
#include "shell/command_line.hpp"

namespace ovantra::shell {

struct ProgramSigner {
  room::Signer signer;   // for the App's plain site session; empty with the legacy wire profile
  // A browser's site session (the room's page, its signature and its cookies come from it); empty:
  // the plain one, with `signer`.
  std::shared_ptr<room::SiteSession> site;
  bool usesGtk = false;  // the web view: the main thread runs the GTK main loop
};

// An error (its message names the program and what to pass instead) when the chosen signer
// cannot work here: no display, or a build without the web view.
Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags);

}  // namespace ovantra::shell
