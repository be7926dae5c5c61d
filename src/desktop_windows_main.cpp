// ovantra.exe, the Windows desktop program: the backend and the page server, with the page in a
// Microsoft Edge app window (a window of its own, without the browser's address bar and tabs),
// in a browser profile of its own. It ends 5 s after the last of the page's event streams has
// closed (the window was closed; the close is seen at the stream's next keep-alive, within 2 s),
// or at Ctrl+C. One copy runs per user: a second start brings the first one's window up.
//
// Without Edge (or with --browser) the page opens in the default browser instead, and a small
// console window stands for the program: closing it ends Ovantra.

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/single_instance.hpp"
#include "platform/standard_streams.hpp"
#include "shell/command_line.hpp"
#include "shell/data_folder.hpp"
#include "shell/open_browser.hpp"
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

// The page's title (frontend/index.html), which Edge gives its app window.
constexpr const char* kWindowTitle = "ovantra";

// Opens the page, each time with a new one-time code: in an Edge app window of its own profile,
// or in the default browser when there is no Edge to use.
class PageOpener {
 public:
  PageOpener(ovantra::shell::PageServer& server, std::string edge, std::string windowProfile)
      : server(server), edge(std::move(edge)), windowProfile(std::move(windowProfile)) {}

  bool inEdge() const { return !edge.empty() && !windowProfile.empty(); }

  ovantra::Status open() {
    // The window gets a one-time code, not the token: the address may show in the process list.
    auto opening = server.openingAddress();
    if (!opening) return opening.error();
    if (!inEdge()) return ovantra::shell::openInBrowser(opening.value(), {});
    return ovantra::platform::startProgram(
        edge, {"--app=" + opening.value(), "--user-data-dir=" + windowProfile, "--no-first-run",
               "--no-default-browser-check", "--autoplay-policy=no-user-gesture-required", "--window-size=1000,700"});
  }

  // A later start asked for the window: the one open comes to the front, else a new one opens.
  void bringUp() {
    if (inEdge() && server.openEventStreams() > 0 && ovantra::platform::bringBrowserWindowToFront(kWindowTitle)) return;
    if (auto opened = open(); !opened) std::cerr << "Error: " << opened.error().message << "\n";
  }

  void forgetEdge() { edge.clear(); }

 private:
  ovantra::shell::PageServer& server;
  std::string edge;
  std::string windowProfile;
};

// On a thread of its own: brings the window up when a later start asks for it, and, when the
// program lives as long as its window, asks the main thread to stop once a page has listened and
// none has for kLastPageGrace.
class WindowWatch {
 public:
  WindowWatch(const ovantra::shell::PageServer& server, ovantra::platform::SingleInstance* instance, PageOpener& opener,
              bool endsWithWindow)
      : server(server), instance(instance), opener(opener), endsWithWindow(endsWithWindow), thread([this] { watch(); }) {}
  ~WindowWatch() {
    done = true;
    thread.join();
  }

 private:
  void watch() {
    bool listened = false;
    auto quietSince = std::chrono::steady_clock::now();
    while (!done) {
      if (instance == nullptr) {
        std::this_thread::sleep_for(200ms);
      } else if (instance->waitForShowRequest(200ms)) {
        opener.bringUp();
      }
      if (!endsWithWindow) continue;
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
  ovantra::platform::SingleInstance* instance;
  PageOpener& opener;
  const bool endsWithWindow;
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  // A window program has no console of its own: --help and errors go to the one it was started
  // from, if any.
  ovantra::platform::reachParentConsole();
  auto parsed = ovantra::shell::parseCommandLine(ovantra::shell::Program::Desktop, argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& flags = std::get<ovantra::shell::CommandLine>(parsed);

  auto instance = ovantra::platform::SingleInstance::claim("Ovantra.Desktop");
  if (instance && !instance.value()) {
    say("Ovantra is running already: its window comes to the front.");
    return 0;
  }
  // Without the check, a second copy is still better than none.
  if (!instance) std::cerr << "Error: " << instance.error().message << "\n";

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
                        ovantra::shell::programSiteOptions(flags, signer.value()));
  ovantra::shell::setUpAccount(app, flags, signer.value());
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

  PageOpener opener(*server.value(), flags.browser ? "" : ovantra::platform::installedEdge(),
                    ovantra::platform::localDataFile("window"));
  // Said once there is somewhere to say it: a window program without Edge has no console yet.
  std::string problems;
  if (!flags.browser && !opener.inEdge()) problems += "Error: Microsoft Edge is not installed\n";
  ovantra::Status opened = opener.open();
  if (!opened && opener.inEdge()) {
    problems += "Error: Edge did not start (" + opened.error().message + ")\n";
    opener.forgetEdge();
    opened = opener.open();
  }
  const bool endsWithWindow = opened.ok() && opener.inEdge();
  if (!endsWithWindow) {
    // In a browser tab the page's end says nothing about the person's wish: the console window
    // stands for the program instead.
    ovantra::platform::openConsoleWindow("Ovantra");
    say("Ovantra 正在运行，关闭此窗口即退出");
  }
  if (!opened) {
    problems += "Error: the browser did not open (" + opened.error().message + ")\n";
    problems += "Open " + server.value()->address() + " in a browser.\n";
  }
  if (!problems.empty()) ovantra::platform::writeStandardStream(ovantra::platform::StandardStream::Err, problems);

  {
    WindowWatch watch(*server.value(), instance ? instance.value().get() : nullptr, opener, endsWithWindow);
    ovantra::shell::waitForStopSignal(false);
  }
  say("Ovantra stops.");
  if (!app.shutdown(ovantra::app::kRoomEndLimit)) std::cerr << "Error: the room's threads did not end in time\n";
  server.value()->stop();
  return 0;
}
