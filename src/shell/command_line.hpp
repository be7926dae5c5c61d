#pragma once
// The command lines of the two programs. Both take the endpoint flags that point the backend at
// other services (the loopback fakes of the tests); the headless host also takes a port. Without
// flags the built-in endpoints are used. Pure parsing: safe from any thread.

#include <iosfwd>
#include <string>
#include <variant>

#include "base/settings.hpp"

namespace ovantra::shell {

enum class Program { Desktop, Headless };

// How push addresses get their signature: a hidden web view running the live site's page (needs a
// display), or a fixed value. The legacy wire profile always uses its own fixed value.
struct SignerChoice {
  // WebView: the hidden WebKitGTK view; Fixed: a given signature (no browser); DevTools: a
  // Chromium-based browser driven over its DevTools pipe.
  enum class Kind { WebView, Fixed, DevTools };
  Kind kind = Kind::WebView;
  std::string value;  // the fixed signature, or the browser program's path
};

struct CommandLine {
  Endpoints endpoints;
  int port = 0;  // 0: a free port (headless host only)
  SignerChoice signer;
  bool reconnect = true;  // false: a dropped room stays dropped (--no-reconnect)
  bool browser = false;   // desktop program only: the default browser shows the page (--browser)
  std::string cookieFile;  // --cookie-file: the site's cookies for the room's requests; empty: none
  std::string loginUrl;    // --login-url: the site's sign-in page; empty: the live origin's site's
  // --verification-wait SECONDS: how long a verification window waits for a person.
  int verificationWaitSeconds = 120;
};

// Either what to run with, or the exit status to end with at once: 0 after --help (the usage
// went to `out`), 2 after a usage error (the message and the usage went to `err`).
using ParsedCommandLine = std::variant<CommandLine, int>;

ParsedCommandLine parseCommandLine(Program program, int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

}  // namespace ovantra::shell
