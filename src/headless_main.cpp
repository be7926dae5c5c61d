// ovantra-headless: the backend and the page server without a window, for browsers and tests.
// Prints the page address as its first line and serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/settings.hpp"
#include "shell/page_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: ovantra-headless [options]\n"
    "Serves the Ovantra control page and backend on 127.0.0.1 without a window. The first line on\n"
    "standard output is the page address; SIGINT or SIGTERM ends the program.\n"
    "\n"
    "options:\n"
    "  --port N              listen on port N (default: a free port)\n"
    "  --live-origin URL     web origin of the live site (default: https://live.douyin.com)\n"
    "  --push-host HOST[:PORT]  host of the live push endpoint\n"
    "  --speech-url URL      WebSocket URL of the speech service\n"
    "  --ca-file PEM         a CA certificate file trusted in addition to the system store\n"
    "  --help                show this text\n";

struct Flags {
  ovantra::Endpoints endpoints;
  int port = 0;
};

std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (auto scheme : schemes) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

int usageError(const std::string& message) {
  std::cerr << "ovantra-headless: " << message << "\n" << kUsage;
  return 2;
}

// Fills `flags` from the command line; an exit status when the program should end at once.
std::optional<int> parseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << std::flush;
      return 0;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    bool known = name == "--port" || name == "--live-origin" || name == "--push-host" || name == "--speech-url" ||
                 name == "--ca-file";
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
    } else if (name == "--push-host") {
      if (value->empty() || value->find_first_of("/ ") != std::string::npos) {
        return usageError("bad push host " + *value);
      }
      flags.endpoints.pushHost = *value;
    } else if (name == "--speech-url") {
      if (!hasScheme(*value, {"wss://", "ws://"})) return usageError("bad speech URL " + *value);
      flags.endpoints.speechUrl = *value;
    } else if (name == "--ca-file") {
      if (value->empty()) return usageError("empty CA file name");
      flags.endpoints.extraCaFile = *value;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (auto status = parseFlags(argc, argv, flags)) return *status;

  // Every thread started from here on inherits the blocked signals, so only sigwait below sees
  // them and the shutdown runs on this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A page that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);

  ovantra::app::App app(flags.endpoints);
  auto server = ovantra::shell::PageServer::create(app, {.port = flags.port});
  if (!server) {
    std::cerr << "Error: " << server.error().message << "\n";
    return 1;
  }
  app.startup(server.value()->context());
  std::cout << server.value()->address() << "\n" << std::flush;

  int received = 0;
  sigwait(&stopSignals, &received);

  server.value()->stop();
  std::cout << std::flush;
  std::cerr << std::flush;
  // A connected room's threads hold the room and may still be speaking; like closing the window,
  // ending the host ends the process without waiting for them.
  std::_Exit(0);
}
