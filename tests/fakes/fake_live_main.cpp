// fake-live: the loopback live site as a program of its own, for the browser tests and for
// trying the application by hand. See fake_live.hpp for what it serves.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fake_live.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
  ovantra::testing::FakeLiveOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-live: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoi(next()));
    } else if (arg == "--internal-id") {
      options.internalId = next();
    } else if (arg == "--wire") {
      std::string wire = next();
      if (wire != "legacy" && wire != "current") {
        std::fprintf(stderr, "fake-live: --wire legacy|current\n");
        return 2;
      }
      options.wire = wire == "current" ? ovantra::testing::FakeWire::Current : ovantra::testing::FakeWire::Legacy;
    } else if (arg == "--page-uid") {
      options.pageUserUniqueId = next();
    } else if (arg == "--gifts-need-session") {
      options.giftsNeedSession = true;
    } else if (arg == "--account-name") {
      options.accountName = next();
    } else if (arg == "--verify-first") {
      options.verificationFirst = true;
    } else if (arg == "--ping-ms") {
      options.pingEvery = std::chrono::milliseconds(std::stoi(next()));
    } else if (arg == "--cert") {
      options.certFile = next();
    } else if (arg == "--key") {
      options.keyFile = next();
    } else {
      std::fprintf(stderr, "usage: fake-live [--port N] [--internal-id ID] [--wire legacy|current] [--page-uid ID] [--ping-ms N]"
                           " [--gifts-need-session] [--account-name NAME] [--verify-first]"
                           " [--cert PEM --key PEM]\n");
      return 2;
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    std::fprintf(stderr, "fake-live: --cert and --key go together\n");
    return 2;
  }
  // Caught before the server thread starts, so that a stop signal never ends the fake unawaited.
  ovantra::testing::StopSignals stopSignals;
  try {
    ovantra::testing::FakeLive fake(options);
    ovantra::testing::announceAndWaitForStop(fake.origin(), fake.caFile(), stopSignals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-live: %s\n", e.what());
    return 1;
  }
  return 0;
}
