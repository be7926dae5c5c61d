#pragma once
// The site session in a hidden WebKitGTK view with a website-data store of its own: the view
// loads the room page once, the page's own script signs, and the store's cookies (a signed-in
// account's among them) go on the room's requests. The store is a folder on disk, so a sign-in
// made once is there for every later session on that folder.
//
// The view is never shown but while a person passes the site's verification in it, and belongs to
// no window otherwise. Its web context is its own (nothing shared with the control page's view);
// it plays and fetches no media, loads no images (but while it is shown), opens no windows,
// dismisses the page's dialogs, refuses its permission requests, and gets nothing injected: the
// session only evaluates the page's own function. A loaded page stays until release() or the next
// load; then the view goes to about:blank, so the page's timers stop.
//
// The session's windows (room/session_windows.hpp): the sign-in window is a view of its own on
// the session's web context, so the cookies the site sets there are the session's; the
// verification window shows the session's own view, with the page the last load brought.
//
// Threads: makeWebViewSite() must be called on the GTK thread after gtk_init, and the GTK main
// loop must run there while the session is used. The session's calls may come from any other
// thread; called on the GTK thread they fail at once (waiting there would freeze the window). All
// WebKit work happens on the GTK thread; the calling thread only waits, until its limit or a stop
// request, whichever comes first. The page calls (load, sign, verify) are taken one at a time.

#include <chrono>
#include <memory>
#include <string>

#include "room/session_windows.hpp"
#include "room/site_session.hpp"

namespace ovantra::shell {

struct WebViewSiteOptions {
  // The folder the website-data store (cookies, local storage, cache) lives under, made with mode
  // 0700 when missing: the store itself is its active folder (shell/store_folder.hpp), which
  // signing out replaces.
  std::string storeDir;
  std::string userAgent;  // every page of the session carries it
  // A PEM certificate accepted as the page host's own certificate besides the system's trust (the
  // loopback test site's self-signed one); empty: none.
  std::string extraCaFile;
  std::chrono::milliseconds pageLimit{20000};     // a load, from its start to its main resource's body
  std::chrono::milliseconds functionWait{20000};  // the page's signing function to appear
};

// On the GTK thread after gtk_init; the GTK main loop must run there while the session is used.
// The session's calls may come from any other thread (on the GTK thread they fail at once). One
// object behind both.
room::BrowserSite makeWebViewSite(WebViewSiteOptions options);

// The session alone, for the programs that show no windows.
std::shared_ptr<room::SiteSession> makeWebViewSiteSession(WebViewSiteOptions options);

}  // namespace ovantra::shell
