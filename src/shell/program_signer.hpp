#pragma once
// The push-address signer each program runs with, as its command line asks: none with the legacy
// wire profile (it signs with its own fixed value), a fixed value, the web-view signer, or a
// Chromium-based browser's site session (--signer cdp:PATH, its profile in the data folder's
// "site-chromium").
//
// Threads: both calls belong on the main thread. With the web-view signer the main thread becomes
// the GTK thread: makeProgramSigner() initialises GTK and makes the signer there, and the main
// thread must then run the GTK main loop (runWindow(), or waitForStopSignal() in the headless
// host) for signatures to be made.

#include "base/result.hpp"
#include <memory>

#include "room/signer.hpp"
#include "room/site_session.hpp"
#include "shell/command_line.hpp"

namespace ovantra::shell {

struct ProgramSigner {
  room::Signer signer;   // for the App's plain site session; empty with the legacy wire profile
  // A browser's site session (the room's page, its signature and its cookies come from it); empty:
  // the plain one, with `signer`.
  std::shared_ptr<room::SiteSession> site;
  bool usesGtk = false;  // the web-view signer: the main thread runs the GTK main loop
};

// An error (its message names the program and what to pass instead) when the chosen signer
// cannot work here: no display, or a build without the web view.
Result<ProgramSigner> makeProgramSigner(Program program, const CommandLine& flags);

}  // namespace ovantra::shell
