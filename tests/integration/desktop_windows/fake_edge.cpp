// A stand-in for Microsoft Edge as the Windows program starts it: it takes the page address from
// --app=, trades its one-time code for the page's token as the page would (the answer's
// redirect), opens the page's event stream, keeps it open a while (OVANTRA_FAKE_EDGE_STAY_MS,
// 1000 by default) and closes it, as a window that is closed again. What it was given and did
// goes, a line each, to the file OVANTRA_FAKE_EDGE_LOG names.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

void note(const std::string& line) {
  const char* log = std::getenv("OVANTRA_FAKE_EDGE_LOG");
  if (log == nullptr) return;
  std::ofstream(log, std::ios::app | std::ios::binary) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string app;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    note("argument " + argument);
    if (argument.rfind("--app=", 0) == 0) app = argument.substr(6);
  }
  std::smatch parts;
  if (!std::regex_match(app, parts, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))"))) {
    note("error no page address");
    return 1;
  }
  httplib::Client client("127.0.0.1", std::stoi(parts[1]));
  auto opening = client.Get(parts[2].str());
  if (!opening || opening->status != 303) {
    note("error the page address did not redirect");
    return 1;
  }
  const std::string location = opening->get_header_value("Location");
  const auto at = location.find("token=");
  if (at == std::string::npos) {
    note("error no token in " + location);
    return 1;
  }
  const std::string token = location.substr(at + 6);
  note("token received");
  const char* stay = std::getenv("OVANTRA_FAKE_EDGE_STAY_MS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stay ? std::atoi(stay) : 1000);
  bool opened = false;
  // Nothing more may come for a while after the stream's first lines: the read waits as long.
  client.set_read_timeout(std::chrono::milliseconds(stay ? std::atoi(stay) : 1000));
  auto stream = client.Get("/bridge/events?token=" + token, [&](const char*, size_t) {
    if (!opened) note("events open");
    opened = true;
    return std::chrono::steady_clock::now() < until;
  });
  note(opened ? "closed" : "error the event stream gave nothing");
  return opened ? 0 : 1;
}
