#pragma once
// The site session in a hidden WebKitGTK view with a website-data store of its own: the view
// loads the room page once, the page's own script signs, and the store's cookies (a signed-in
// account's among them) go on the room's requests. The store is a folder on disk, so a sign-in
// made once is there for every later session on that folder.
//
// The view is never shown and belongs to no window. Its web context is its own (nothing shared
// with the control page's view); it plays and fetches no media, loads no images, opens no
// windows, dismisses the page's dialogs, refuses its permission requests, and gets nothing
// injected: the session only evaluates the page's own function. A loaded page stays until
// release() or the next load; then the view goes to about:blank, so the page's timers stop.
//
// Threads: makeWebViewSiteSession() must be called on the GTK thread after gtk_init, and the GTK
// main loop must run there while the session is used. The session's calls may come from any
// other thread; called on the GTK thread they fail at once (waiting there would freeze the
// window). All WebKit work happens on the GTK thread; the calling thread only waits, until its
// limit or a stop request, whichever comes first. Calls are taken one at a time.

#include <chrono>
#include <memory>
#include <string>

#include "room/site_session.hpp"

namespace ovantra::shell {

struct WebViewSiteOptions {
  // The persistent website-data store (cookies, local storage, cache); made with mode 0700 when
  // missing.
  std::string storeDir;
  std::string userAgent;  // every page of the session carries it
  // A PEM certificate accepted as the page host's own certificate besides the system's trust (the
  // loopback test site's self-signed one); empty: none.
  std::string extraCaFile;
  std::chrono::milliseconds pageLimit{20000};     // a load, from its start to its main resource's body
  std::chrono::milliseconds functionWait{20000};  // the page's signing function to appear
};

// On the GTK thread after gtk_init; the GTK main loop must run there while the session is used.
// The session's calls may come from any other thread (on the GTK thread they fail at once).
std::shared_ptr<room::SiteSession> makeWebViewSiteSession(WebViewSiteOptions options);

}  // namespace ovantra::shell
