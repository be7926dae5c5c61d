#pragma once
// The web-view signer: push addresses signed by the live site's own script, run in a hidden
// WebKitGTK view (what is signed: room/signer.hpp).
//
// The view is never shown and belongs to no window. It has an ephemeral web context of its own
// (no storage or cookies shared with the control page's view), plays and fetches no media, loads
// no images, and gets nothing injected: the signer only evaluates the page's own function. After
// every signing, whatever its outcome, the view goes to about:blank so the page's timers stop.
//
// Threads: webViewSigner() must be called on the GTK thread after gtk_init, and the GTK main loop
// must run there while signatures are asked for. The returned Signer may be called from any
// other thread; called on the GTK thread it fails at once (waiting there would freeze the
// window). All WebKit work happens on the GTK thread; the calling thread only waits, until the
// deadline or a stop request, whichever comes first. One signing runs at a time: a second call
// waits for the first to end, within its own deadline.

#include <chrono>
#include <string>

#include "room/signer.hpp"

namespace ovantra::shell {

struct WebViewSignerOptions {
  // A PEM certificate accepted as the page host's own certificate, in addition to the system's
  // trust (the loopback test site serves a self-signed one that is its own CA); empty: none.
  std::string extraCaFile;
  // How long the page has, from the start of its load, to define its signing function.
  std::chrono::milliseconds functionWait{20000};
  // The whole signing as the caller sees it, a wait for an earlier signing included.
  std::chrono::milliseconds deadline{30000};
};

room::Signer webViewSigner(WebViewSignerOptions options);

}  // namespace ovantra::shell
