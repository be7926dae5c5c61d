#include "shell/command_line.hpp"

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ovantra::shell {
namespace {

constexpr const char* kHeadlessUsage =
    "usage: ovantra-headless [options]\n"
    "Serves the Ovantra control page and backend on 127.0.0.1 without a window. The first line on\n"
    "standard output is the page address; SIGINT or SIGTERM (Windows: Ctrl+C) ends the program.\n"
    "\n"
    "options:\n"
    "  --port N              listen on port N (default: a free port)\n"
    "  --wire legacy|current  request values of the live client (default: current)\n"
    "  --signer webview|cdp:PATH|fixed:VALUE  the browser the room's page is loaded and signed\n"
    "                        in: the hidden web view (default, needs a display), the Chromium-\n"
    "                        based browser at PATH (headless, a profile folder of its own), or\n"
    "                        none with a fixed signature; legacy always uses its fixed value.\n"
    "                        A build without the web view (Windows) uses Microsoft Edge instead\n"
    "  --no-reconnect        leave a dropped room dropped\n"
    "  --live-origin URL     web origin of the live site (default: https://live.douyin.com)\n"
    "  --push-host HOST[:PORT][,HOST[:PORT]...]  hosts of the live push endpoint, tried in order\n"
    "  --speech-url URL      WebSocket URL of the speech service\n"
    "  --ca-file PEM         a CA certificate file trusted in addition to the system store\n"
    "  --cookie-file PATH    a cookies.txt (Netscape format, private to you: mode 600) whose cookies\n"
    "                        the room's page and push requests carry, a signed-in account's among them\n"
    "  --login-url URL       the site's sign-in page for \"登录抖音\" (default: the live origin's site,\n"
    "                        https://www.douyin.com/)\n"
    "  --verification-wait SECONDS  how long a verification window waits for a person (default: 120)\n"
    "  --help                show this text\n";

constexpr const char* kDesktopUsage =
    "usage: ovantra [options]\n"
    "Opens the Ovantra window. Without options it talks to the real live site and speech service.\n"
    "\n"
    "options:\n"
    "  --browser             no window: serve the page and open it in the default browser\n"
    "                        (xdg-open); runs until Ctrl+C (SIGINT) or SIGTERM. Windows: the window\n"
    "                        is Microsoft Edge's; with --browser, or without Edge, the page opens in\n"
    "                        the default browser and closing the console window ends the program\n"
    "\n"
    "options for development and tests only:\n"
    "  --wire legacy|current  request values of the live client (default: current)\n"
    "  --signer webview|cdp:PATH|fixed:VALUE  the browser the room's page is loaded and signed\n"
    "                        in: the hidden web view (default, needs a display), the Chromium-\n"
    "                        based browser at PATH (headless, a profile folder of its own), or\n"
    "                        none with a fixed signature; legacy always uses its fixed value.\n"
    "                        A build without the web view (Windows) uses Microsoft Edge instead\n"
    "  --no-reconnect        leave a dropped room dropped\n"
    "  --live-origin URL     web origin of the live site (default: https://live.douyin.com)\n"
    "  --push-host HOST[:PORT][,HOST[:PORT]...]  hosts of the live push endpoint, tried in order\n"
    "  --speech-url URL      WebSocket URL of the speech service\n"
    "  --ca-file PEM         a CA certificate file trusted in addition to the system store\n"
    "  --cookie-file PATH    a cookies.txt (Netscape format, private to you: mode 600) whose cookies\n"
    "                        the room's page and push requests carry, a signed-in account's among them\n"
    "  --login-url URL       the site's sign-in page for \"登录抖音\" (default: the live origin's site,\n"
    "                        https://www.douyin.com/)\n"
    "  --verification-wait SECONDS  how long a verification window waits for a person (default: 120)\n"
    "  --help                show this text\n";

// A whole decimal number from 0 to `most`.
std::optional<int> parseWhole(std::string_view text, int most) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

std::optional<int> parsePort(std::string_view text) { return parseWhole(text, 65535); }

bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (auto scheme : schemes) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

bool validPushHosts(std::string_view list) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view host = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (host.empty() || host.find_first_of("/ ?#@") != std::string_view::npos) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

ParsedCommandLine parseCommandLine(Program program, int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  const bool headless = program == Program::Headless;
  const char* usage = headless ? kHeadlessUsage : kDesktopUsage;
  auto usageError = [&](const std::string& message) -> ParsedCommandLine {
    err << (headless ? "ovantra-headless: " : "ovantra: ") << message << "\n" << usage;
    return 2;
  };

  CommandLine flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << usage << std::flush;
      return 0;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--no-reconnect" && !value) {
      flags.reconnect = false;
      continue;
    }
    if (!headless && name == "--browser" && !value) {
      flags.browser = true;
      continue;
    }
    bool known = name == "--wire" || name == "--signer" || name == "--live-origin" || name == "--push-host" || name == "--speech-url" || name == "--ca-file" ||
                 name == "--cookie-file" || name == "--login-url" || name == "--verification-wait" ||
                 (headless && name == "--port");
    if (!known) return usageError("unknown option " + arg);
    if (!value) {
      if (i + 1 >= argc) return usageError("option " + name + " needs a value");
      value = argv[++i];
    }
    if (name == "--port") {
      auto port = parsePort(*value);
      if (!port) return usageError("bad port " + *value);
      flags.port = *port;
    } else if (name == "--live-origin") {
      std::string origin = *value;
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (!hasScheme(origin, {"https://", "http://"})) return usageError("bad live origin " + *value);
      flags.endpoints.liveOrigin = origin;
    } else if (name == "--wire") {
      if (*value == "legacy") {
        flags.endpoints.wire = WireProfile::Legacy;
      } else if (*value == "current") {
        flags.endpoints.wire = WireProfile::Current;
      } else {
        return usageError("bad wire profile " + *value + " (legacy or current)");
      }
    } else if (name == "--signer") {
      if (*value == "webview") {
        flags.signer = SignerChoice{};
      } else if (value->rfind("fixed:", 0) == 0 && value->size() > 6) {
        flags.signer = SignerChoice{SignerChoice::Kind::Fixed, value->substr(6)};
      } else if (value->rfind("cdp:", 0) == 0 && value->find_first_of("/\\") != std::string::npos) {
        // A path, never a name looked up in PATH: the program started is the one named.
        flags.signer = SignerChoice{SignerChoice::Kind::DevTools, value->substr(4)};
      } else {
        return usageError("bad signer " + *value + " (webview, cdp:PATH with the browser's path, or fixed:VALUE)");
      }
    } else if (name == "--push-host") {
      if (!validPushHosts(*value)) return usageError("bad push host " + *value);
      flags.endpoints.pushHost = *value;
    } else if (name == "--speech-url") {
      if (!hasScheme(*value, {"wss://", "ws://"})) return usageError("bad speech URL " + *value);
      flags.endpoints.speechUrl = *value;
    } else if (name == "--ca-file") {
      if (value->empty()) return usageError("empty CA file name");
      flags.endpoints.extraCaFile = *value;
    } else if (name == "--cookie-file") {
      if (value->empty()) return usageError("empty cookie file name");
      flags.cookieFile = *value;
    } else if (name == "--login-url") {
      if (!hasScheme(*value, {"https://", "http://"})) return usageError("bad login URL " + *value);
      flags.loginUrl = *value;
    } else if (name == "--verification-wait") {
      auto seconds = parseWhole(*value, 3600);
      if (!seconds || *seconds == 0) return usageError("bad verification wait " + *value + " (1 to 3600 seconds)");
      flags.verificationWaitSeconds = *seconds;
    }
  }
  return flags;
}

}  // namespace ovantra::shell
