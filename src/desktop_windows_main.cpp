// ovantra.exe, the Windows desktop program: the backend and the page server, with the page in a
// Microsoft Edge app window (a window of its own, without the browser's address bar and tabs),
// in a browser profile of its own. It ends 5 s after the last of the page's event streams has
// closed (the window was closed; the close is seen at the stream's next keep-alive, within 2 s),
// or at Ctrl+C.

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/standard_streams.hpp"
#include "shell/command_line.hpp"
#include "shell/data_folder.hpp"
#include "shell/overlay.hpp"
#include "shell/page_server.hpp"
#include "shell/program_signer.hpp"
#include "shell/stop_signals.hpp"

namespace {

using namespace std::chrono_literals;

// How long the program stays once no page listens any more: a reload of the page, or its event
// stream connecting again, comes back well within it.
constexpr auto kLastPageGrace = 5s;

void say(const std::string& line) {
  ovantra::platform::writeStandardStream(ovantra::platform::StandardStream::Out, line + "\n");
}

// Asks the main thread to stop once a page has listened and none has for kLastPageGrace.
class LastPageWatch {
 public:
  explicit LastPageWatch(const ovantra::shell::PageServer& server) : server(server), thread([this] { watch(); }) {}
  ~LastPageWatch() {
    done = true;
    thread.join();
  }

 private:
  void watch() {
    bool listened = false;
    auto quietSince = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(200ms);
      const auto now = std::chrono::steady_clock::now();
      if (server.openEventStreams() > 0) {
        listened = true;
        quietSince = now;
      } else if (listened && now - quietSince >= kLastPageGrace) {
        ovantra::shell::requestStop();
        return;
      }
    }
  }

  const ovantra::shell::PageServer& server;
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ovantra::shell::parseCommandLine(ovantra::shell::Program::Desktop, argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& flags = std::get<ovantra::shell::CommandLine>(parsed);

  if (auto caught = ovantra::shell::catchStopSignals(); !caught) {
    std::cerr << "Error: " << caught.error().message << "\n";
    return 1;
  }
  if (auto entered = ovantra::shell::enterDataFolderWhenInstalled(OVANTRA_INSTALLED_BINDIR); !entered) {
    std::cerr << "Error: " << entered.error().message << "\n";
    return 1;
  }
  auto signer = ovantra::shell::makeProgramSigner(ovantra::shell::Program::Desktop, flags);
  if (!signer) {
    std::cerr << "Error: " << signer.error().message << "\n";
    return 1;
  }

  ovantra::app::LifecycleOptions lifecycle;
  lifecycle.reconnect = flags.reconnect;
  ovantra::app::App app(flags.endpoints, signer.value().signer, lifecycle,
                        ovantra::app::SiteOptions{flags.cookieFile, signer.value().site});
  // The page prefers a fixed port, so that the OBS overlay's address outlives a restart.
  ovantra::shell::PageServerOptions pageOptions;
  pageOptions.preferredPort =
      ovantra::shell::preferredPagePort(ovantra::platform::configFile("settings.json"), ovantra::shell::kDefaultPagePort);
  pageOptions.overlayKeyFile = ovantra::platform::configFile("overlay.json");
  // An event stream's end is seen when the next keep-alive cannot be written: often enough that a
  // closed window ends the program soon after.
  pageOptions.keepAliveInterval = 2s;
  auto server = ovantra::shell::PageServer::create(app, pageOptions);
  if (!server) {
    std::cerr << "Error: " << server.error().message << "\n";
    return 1;
  }
  app.startup(server.value()->context());

  // The window gets a one-time code, not the token: the address may show in the process list.
  auto opening = server.value()->openingAddress();
  const std::string edge = ovantra::platform::installedEdge();
  const std::string windowProfile = ovantra::platform::localDataFile("window");
  bool opened = false;
  if (opening && !edge.empty() && !windowProfile.empty()) {
    ovantra::Status started = ovantra::platform::startProgram(
        edge, {"--app=" + opening.value(), "--user-data-dir=" + windowProfile, "--no-first-run",
               "--no-default-browser-check", "--window-size=1000,700"});
    opened = started.ok();
    if (!started) std::cerr << "Error: " << started.error().message << "\n";
  } else if (edge.empty()) {
    std::cerr << "Error: Microsoft Edge is not installed\n";
  }
  if (!opened) say("Open " + server.value()->address() + " in a browser; Ctrl+C ends Ovantra.");

  {
    LastPageWatch watch(*server.value());
    ovantra::shell::waitForStopSignal(false);
  }
  say("Ovantra stops.");
  if (!app.shutdown(ovantra::app::kRoomEndLimit)) std::cerr << "Error: the room's threads did not end in time\n";
  server.value()->stop();
  return 0;
}
