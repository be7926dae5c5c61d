// ovantra: the desktop program. One window showing the control page, served by the program's
// own loopback server; the page drives the App through it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <variant>

#include "app/app.hpp"
#include "shell/command_line.hpp"
#include "shell/page_server.hpp"
#include "shell/program_signer.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
  // Without arguments the program uses the built-in endpoints; the flags exist for development
  // and for the tests of the real window against the loopback fakes.
  auto parsed = ovantra::shell::parseCommandLine(ovantra::shell::Program::Desktop, argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& flags = std::get<ovantra::shell::CommandLine>(parsed);

  // A page that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);

  // The web-view signer starts GTK on this thread, which runWindow then takes over.
  auto signer = ovantra::shell::makeProgramSigner(ovantra::shell::Program::Desktop, flags);
  if (!signer) {
    // The program's one way of saying that it cannot start.
    std::cerr << "Error: " << signer.error().message << "\n";
    return 1;
  }

  // Empty context until startup.
  ovantra::app::LifecycleOptions lifecycle;
  lifecycle.reconnect = flags.reconnect;
  ovantra::app::App app(flags.endpoints, signer.value().signer, lifecycle);
  auto server = ovantra::shell::PageServer::create(app);
  if (!server) {
    std::cerr << "Error: " << server.error().message << "\n";
    return 1;
  }

  ovantra::shell::WindowOptions options;
  options.title = "Ovantra";
  options.width = 800;
  options.height = 600;
  options.background = {255, 255, 255, 1};
  options.address = server.value()->address();
  // The startup hook runs before the web view loads the page, so the page's first call finds the
  // context in place.
  options.startup = [&app, context = server.value()->context()] { app.startup(context); };

  ovantra::Status ran = ovantra::shell::runWindow(options);
  std::fflush(stdout);
  if (!ran) {
    std::cerr << "Error: " << ran.error().message << "\n" << std::flush;
    std::_Exit(1);
  }
  // Closing the window ends the process; a connected room is not disconnected, and its threads
  // are not waited for.
  std::cerr << std::flush;
  std::_Exit(0);
}
