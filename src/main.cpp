// ovantra: the desktop program. One window showing the control page, served by the program's
// own loopback server; the page drives the App through it. With --browser the default browser
// shows the page instead of the window.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "app/app.hpp"
#include "app/page_settings.hpp"
#include "app/settings_store.hpp"
#include "platform/known_folders.hpp"
#include "shell/command_line.hpp"
#include "shell/data_folder.hpp"
#include "shell/open_browser.hpp"
#include "shell/overlay.hpp"
#include "shell/page_server.hpp"
#include "shell/program_signer.hpp"
#include "shell/stop_signals.hpp"
#include "shell/web_view_painting.hpp"
#include "shell/window.hpp"

namespace {


// A Connect in flight gives up, the room closes without a notice (closing the window is no
// Disconnect) and its threads end; then the page calls still answering are waited for. The
// speech queue ends with the App.
void endProgram(ovantra::app::App& app, ovantra::shell::PageServer& server) {
  if (!app.shutdown(ovantra::app::kRoomEndLimit)) std::cerr << "Error: the room's threads did not end in time\n";
  server.stop();
}

// The window's size and place as the settings file last kept them.
ovantra::app::WindowPlace keptWindowPlace(const std::string& settingsFile) {
  if (settingsFile.empty()) return {};
  std::ifstream in(settingsFile, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ovantra::app::decodePageSettings(text.str()).window;
}

// The window opens as it was last closed, and keeps its size and place in the page's settings
// file: a store of its own on that file, which takes turns with the page's and leaves the page's
// keys as they are.
void placeWindow(ovantra::shell::WindowOptions& options, const std::string& settingsFile) {
  const ovantra::app::WindowPlace kept = keptWindowPlace(settingsFile);
  if (kept.width && kept.height) {
    options.width = *kept.width;
    options.height = *kept.height;
  }
  if (kept.x && kept.y) {
    options.x = kept.x;
    options.y = kept.y;
  }
  auto store = std::make_shared<ovantra::app::SettingsStore>(settingsFile);
  options.moved = [store](const ovantra::shell::WindowGeometry& now) {
    const std::string keys = "{\"windowWidth\":" + std::to_string(now.width) + ",\"windowHeight\":" +
                             std::to_string(now.height) + ",\"windowX\":" + std::to_string(now.x) +
                             ",\"windowY\":" + std::to_string(now.y) + "}";
    if (auto saved = store->saveKeys(keys); !saved) {
      std::cerr << "Error: the window's size was not kept (" << saved.error().message << ")\n";
    }
  };
}

// The page in the default browser instead of the window. The browser gets a one-time code in its
// address, never the token: xdg-open's command line can be read by every local user.
int runInBrowser(ovantra::app::App& app, ovantra::shell::PageServer& server, bool usesGtk) {
  app.startup(server.context());
  auto opening = server.openingAddress();
  if (!opening) {
    std::cerr << "Error: " << opening.error().message << "\n";
    return 1;
  }
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // When no browser opens, the person at the terminal can still open the page by hand.
  const std::string byHand = opening.value();
  auto opened = ovantra::shell::openInBrowser(opening.value(), [byHand](const std::string& failure) {
    if (failure.empty()) return;
    std::cerr << "Error: the browser did not open (" << failure << "); open " << byHand << " in a browser yourself\n"
              << std::flush;
  });
  if (!opened) {
    std::cerr << "Error: the browser did not open (" << opened.error().message << "); open " << byHand
              << " in a browser yourself\n"
              << std::flush;
  }
  std::cout << "Ovantra serves its page at " << page << " and runs until Ctrl+C (SIGINT) or SIGTERM.\n" << std::flush;

  ovantra::shell::waitForStopSignal(usesGtk);

  std::cout << "Ovantra stops.\n";
  endProgram(app, server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before GTK and before any thread: the window and the site session's views paint without GL.
  ovantra::shell::paintWebViewsWithoutGl();
  // Without arguments the program uses the built-in endpoints; the flags exist for development
  // and for the tests of the real window against the loopback fakes.
  auto parsed = ovantra::shell::parseCommandLine(ovantra::shell::Program::Desktop, argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& flags = std::get<ovantra::shell::CommandLine>(parsed);

  // Without a window the program runs until SIGINT or SIGTERM; both are caught before any thread
  // of ours starts, so that the shutdown runs on this thread.
  if (flags.browser) {
    if (auto caught = ovantra::shell::catchStopSignals(); !caught) {
      std::cerr << "Error: " << caught.error().message << "\n";
      return 1;
    }
  }
  // A page that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);

  // The installed program writes into a data folder of its own; started from the build folder it
  // keeps to the folder it was started from. No thread exists yet to see the change of folder.
  if (auto entered = ovantra::shell::enterDataFolderWhenInstalled(OVANTRA_INSTALLED_BINDIR); !entered) {
    std::cerr << "Error: " << entered.error().message << "\n";
    return 1;
  }

  // The web view starts GTK on this thread, which runWindow then takes over.
  auto signer = ovantra::shell::makeProgramSigner(ovantra::shell::Program::Desktop, flags);
  if (!signer) {
    // The program's one way of saying that it cannot start.
    std::cerr << "Error: " << signer.error().message << "\n";
    return 1;
  }

  // Empty context until startup.
  ovantra::app::LifecycleOptions lifecycle;
  lifecycle.reconnect = flags.reconnect;
  ovantra::app::App app(flags.endpoints, signer.value().signer, lifecycle, ovantra::shell::programSiteOptions(flags, signer.value()));
  ovantra::shell::setUpAccount(app, flags, signer.value());
  // The page prefers a fixed port, so that the OBS overlay's address outlives a restart.
  ovantra::shell::PageServerOptions pageOptions;
  pageOptions.preferredPort =
      ovantra::shell::preferredPagePort(ovantra::platform::configFile("settings.json"), ovantra::shell::kDefaultPagePort);
  pageOptions.overlayKeyFile = ovantra::platform::configFile("overlay.json");
  auto server = ovantra::shell::PageServer::create(app, pageOptions);
  if (!server) {
    std::cerr << "Error: " << server.error().message << "\n";
    return 1;
  }
  if (flags.browser) return runInBrowser(app, *server.value(), signer.value().usesGtk);

  ovantra::shell::WindowOptions options;
  options.title = "Ovantra";
  // 1000 by 700 (the feed beside the form) where the screen holds it, unless the window was
  // closed at another size.
  options.width = 1000;
  options.height = 700;
  placeWindow(options, ovantra::platform::configFile("settings.json"));
  options.background = {255, 255, 255, 1};
  options.address = server.value()->address();
  // The startup hook runs before the web view loads the page, so the page's first call finds the
  // context in place.
  options.startup = [&app, context = server.value()->context()] { app.startup(context); };

  ovantra::Status ran = ovantra::shell::runWindow(options);
  if (!ran) std::cerr << "Error: " << ran.error().message << "\n" << std::flush;
  endProgram(app, *server.value());
  return ran ? 0 : 1;
}
