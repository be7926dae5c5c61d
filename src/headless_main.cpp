// ovantra-headless: the backend and the page server without a window, for browsers and tests.
// Prints the page address as its first line and serves until SIGINT or SIGTERM.

#include <cstdio>
#include <iostream>
#include <chrono>
#include <variant>

#include "app/app.hpp"
#include "platform/known_folders.hpp"
#include "platform/standard_streams.hpp"
#include "shell/command_line.hpp"
#include "shell/data_folder.hpp"
#include "shell/overlay.hpp"
#include "shell/page_server.hpp"
#include "shell/program_signer.hpp"
#include "shell/stop_signals.hpp"

int main(int argc, char** argv) {
  auto parsed = ovantra::shell::parseCommandLine(ovantra::shell::Program::Headless, argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& flags = std::get<ovantra::shell::CommandLine>(parsed);

  // Before any thread of ours starts, so the shutdown runs on this thread.
  if (auto caught = ovantra::shell::catchStopSignals(); !caught) {
    std::cerr << "Error: " << caught.error().message << "\n";
    return 1;
  }
  ovantra::shell::ignoreBrokenPipes();

  // The installed program writes into a data folder of its own; started from the build folder it
  // keeps to the folder it was started from. No thread exists yet to see the change of folder.
  if (auto entered = ovantra::shell::enterDataFolderWhenInstalled(OVANTRA_INSTALLED_BINDIR); !entered) {
    std::cerr << "Error: " << entered.error().message << "\n";
    return 1;
  }

  // The web view makes this thread the GTK thread; it starts GTK before the other threads.
  auto signer = ovantra::shell::makeProgramSigner(ovantra::shell::Program::Headless, flags);
  if (!signer) {
    std::cerr << signer.error().message << "\n";
    return 1;
  }

  ovantra::app::LifecycleOptions lifecycle;
  lifecycle.reconnect = flags.reconnect;
  ovantra::app::App app(flags.endpoints, signer.value().signer, lifecycle, ovantra::shell::programSiteOptions(flags, signer.value()));
  ovantra::shell::setUpAccount(app, flags, signer.value());
  // Many hosts may run at once here (tests, several browsers): a fixed port only when the
  // settings name one; --port overrides it.
  ovantra::shell::PageServerOptions pageOptions;
  pageOptions.port = flags.port;
  pageOptions.preferredPort = ovantra::shell::preferredPagePort(ovantra::platform::configFile("settings.json"), 0);
  pageOptions.overlayKeyFile = ovantra::platform::configFile("overlay.json");
  auto server = ovantra::shell::PageServer::create(app, pageOptions);
  if (!server) {
    std::cerr << "Error: " << server.error().message << "\n";
    return 1;
  }
  app.startup(server.value()->context());
  // The same way as every log line: on Windows too a line ends with "\n" alone.
  ovantra::platform::writeStandardStream(ovantra::platform::StandardStream::Out, server.value()->address() + "\n");

  ovantra::shell::waitForStopSignal(signer.value().usesGtk);

  // A Connect in flight gives up, the room closes without a notice and its threads end; then the
  // page calls still answering are waited for, and the speech queue ends with the App.
  if (!app.shutdown(ovantra::app::kRoomEndLimit)) std::cerr << "Error: the room's threads did not end in time\n";
  server.value()->stop();
  return 0;
}
