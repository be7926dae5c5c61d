#pragma once
// The site session in a Chromium-based browser (Chromium, Chrome, Edge) driven over the DevTools
// protocol: a headless browser with a profile folder of our own loads the room page, the page's
// own script signs, and the browser's cookie store (a signed-in account's cookies among them)
// gives the cookies of the room's requests. The same object has the session's windows: the
// sign-in and verification windows are the same browser on the same profile, with a window.
//
// The protocol runs over --remote-debugging-pipe (the browser's file descriptors 3 and 4): there
// is no TCP port that another local user could open. One browser process holds the profile at a
// time: the headless one starts at the first load (again at the next use after it went away)
// and ends when a window opens; a window's browser ends when the window is done.
//
// Turns: a room's call (load, sign, release, verify, cookieHeader) and a window are taken one at
// a time. A room's call that comes while the sign-in window is open waits for the window to
// close (or for its `stop`); so it starts no second browser on the profile and, once the window
// is done, goes on with the profile as the sign-in left it. Only cookieHeader does not wait: the
// window's browser answers it from the same store. signOut() while a window is open, and a
// sign-in while either window is open, fail at once.
//
// Threads: every call may come from any thread. A reader thread of the session's own takes the
// browser's messages; it ends when the browser does.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "room/session_windows.hpp"
#include "room/site_session.hpp"

namespace ovantra::shell {

struct DevToolsSiteOptions {
  std::string browser;     // the browser program's path
  // The root folder of the session's stores (see store_folder.hpp), made with mode 0700 when
  // missing; the browser's profile is its active store.
  std::string profileDir;
  std::string userAgent;   // every page of the session carries it
  // A PEM certificate whose public key the browser accepts for the site besides its own trust
  // (the loopback test site's self-signed one); empty: none.
  std::string extraCaFile;
  // Passed to the browser as well; never --no-sandbox in the shipped defaults (only a test that
  // runs as root needs it).
  std::vector<std::string> extraArguments;
  std::chrono::milliseconds pageLimit{20000};       // a load, from the navigation to its body
  std::chrono::milliseconds functionWait{20000};    // the page's signing function to appear
  std::chrono::milliseconds startLimit{20000};      // the browser to answer its first call
};

// The session and its windows: one object behind both.
room::BrowserSite makeDevToolsSite(DevToolsSiteOptions options);
// The session alone, for programs that open no window.
std::shared_ptr<room::SiteSession> makeDevToolsSiteSession(DevToolsSiteOptions options);

}  // namespace ovantra::shell
