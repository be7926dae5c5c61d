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
    "standard output is the page address; SIGINT or SIGTERM ends the program.\n"
    "\n"
    "options:\n"
    "  --port N              listen on port N (default: a free port)\n"
    "  --live-origin URL     web origin of the live site (default: https://live.douyin.com)\n"
    "  --push-host HOST[:PORT]  host of the live push endpoint\n"
    "  --speech-url URL      WebSocket URL of the speech service\n"
    "  --ca-file PEM         a CA certificate file trusted in addition to the system store\n"
    "  --help                show this text\n";

constexpr const char* kDesktopUsage =
    "usage: ovantra [options]\n"
    "Opens the Ovantra window. Without options it talks to the real live site and speech service.\n"
    "\n"
    "options for development and tests only:\n"
    "  --live-origin URL     web origin of the live site (default: https://live.douyin.com)\n"
    "  --push-host HOST[:PORT]  host of the live push endpoint\n"
    "  --speech-url URL      WebSocket URL of the speech service\n"
    "  --ca-file PEM         a CA certificate file trusted in addition to the system store\n"
    "  --help                show this text\n";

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
    bool known = name == "--live-origin" || name == "--push-host" || name == "--speech-url" || name == "--ca-file" ||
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
  return flags;
}

}  // namespace ovantra::shell
