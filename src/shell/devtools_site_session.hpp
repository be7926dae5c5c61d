#pragma once
// The site session in a Chromium-based browser (Chromium, Chrome, Edge) driven over the DevTools
// protocol: a headless browser with a profile folder of our own loads the room page, the page's
// own script signs, and the browser's cookie store (a signed-in account's cookies among them)
// gives the cookies of the room's requests.
//
// The protocol runs over --remote-debugging-pipe (the browser's file descriptors 3 and 4): there
// is no TCP port that another local user could open. The browser starts at the first load and
// runs until the session is destroyed; one browser process holds the profile at a time.
//
// Threads: every call may come from any thread; calls are taken one at a time. A reader thread
// of the session's own takes the browser's messages; it ends when the browser does.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "room/site_session.hpp"

namespace ovantra::shell {

struct DevToolsSiteOptions {
  std::string browser;     // the browser program's path
  std::string profileDir;  // made with mode 0700 when missing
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

std::shared_ptr<room::SiteSession> makeDevToolsSiteSession(DevToolsSiteOptions options);

}  // namespace ovantra::shell
