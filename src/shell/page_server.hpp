#pragma once
// PageServer: the loopback HTTP server that the window (or any browser) loads the control page
// from, and through which the page calls the App and receives its events.
//
//   address                http://127.0.0.1:<port>/?token=<token>   (token: 128 random bits, hex)
//   GET  /                 the embedded index page; other embedded files at their own paths
//   GET  /?code=<code>     a one-time opening code (see openingAddress): 303 to /?token=<token>
//                          the first time, 403 for a used or unknown code
//   any  /files/a.mp3      the latest speech audio from the working directory (Cache-Control: no-store);
//                          404 when it cannot be read (the reason is printed on standard output)
//   GET  /audio/<id>       one of the recent clips by its id (Cache-Control: no-store); 404 when gone
//   POST /bridge/call/App.<Method>   header X-Ovantra-Token, body: JSON array of the arguments;
//                          200 + JSON result, 401 bad token, 404 unknown method, 400 bad arguments
//                          or a body over 1 MiB
//   GET  /bridge/events?token=<token>   Server-Sent Events: "event: <name>\ndata: <JSON array>\n\n",
//                          a comment line as keep-alive every keepAliveInterval. While any stream is
//                          open, the App knows that a page listens (and paces speech to its playback).
//   GET  /bridge/events?key=<overlay key>   the same stream, for the OBS overlay (see overlay.hpp)
//   GET  /overlay?key=<overlay key>         the overlay page; 401 for a wrong key
//   GET  /bridge/overlay   header X-Ovantra-Token: {"url": the overlay's address, "port",
//                          "preferredPort", "onPreferredPort"}; 401 bad token
//   POST /bridge/overlay/renew   header X-Ovantra-Token: a new overlay key (the old one stops
//                          working), answered like GET /bridge/overlay
//   anything else          404 "404 page not found"
// Every request whose Host is not 127.0.0.1:<port> or localhost:<port> gets 403.
//
// Threads: the server runs on threads of its own; each connection is served on a thread of its
// own, so a long App.Connect never holds up the event stream, file requests or other calls.
// create() and stop() are called from the owning thread; context(), address(), port(), token()
// and openingAddress() from any thread. The App must outlive the server.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "app/page_events.hpp"

namespace ovantra::app {
class App;
}

namespace ovantra::shell {

class EventHub;

struct PageServerOptions {
  int port = 0;  // 0: a free port picked by the kernel (or preferredPort, if given and free)
  // Tried first when `port` is 0, so that the overlay's address stays the same across starts;
  // when it is taken, a free port is used instead and the page is told.
  int preferredPort = 0;
  // Where the overlay key is kept; empty: a new key in memory for this run only.
  std::string overlayKeyFile;
  std::chrono::milliseconds keepAliveInterval{15000};
  std::size_t connectionLimit = 256;  // connections served at once; more wait for a free slot
};

class PageServer {
 public:
  static Result<std::unique_ptr<PageServer>> create(app::App& app, PageServerOptions options = {});
  ~PageServer();

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  const std::string& address() const;
  int port() const;
  const std::string& token() const;
  // The OBS overlay's address with its current key.
  std::string overlayAddress() const;

  // An address to hand to another program (a browser started through xdg-open) instead of
  // address(): http://127.0.0.1:<port>/?code=<code>, where the code (128 random bits, hex) is
  // good for one page load, which it turns into the token. The token itself thus never appears
  // on another program's command line, where every local user could read it. Any thread.
  Result<std::string> openingAddress();

  // The application context whose emit() reaches every subscribed event stream.
  app::PageEventsPtr context() const;
  // How many event streams are open now (the control page's and the overlay's).
  std::size_t openEventStreams() const;

  // Ends the event streams, stops listening and waits for every connection thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace ovantra::shell
