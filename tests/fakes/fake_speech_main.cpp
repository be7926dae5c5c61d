// fake-speech: the loopback speech service as a program of its own, for tests that start
// the real program (or a browser) against it.
//
//   fake-speech [--port N] [--cert PEM --key PEM] [--mode MODE] [--clock-offset SECONDS]
//               [--delay-ms N] [--tokens v2|v1|both] [--voice-list ok|fail]
//
// Prints two lines and then serves until SIGINT or SIGTERM:
//   url wss://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1
//   ca <PEM file that clients must trust>
// MODE is one of normal, refuse, refuse-first, close-mid-audio, drop-mid-audio, no-audio, slow.
// --tokens names the token schemes the service takes (v2 alone by default). --voice-list fail
// makes the voice list answer 500.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "fake_speech.hpp"
#include "test_support.hpp"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr,
               "fake-speech: %s\nusage: fake-speech [--port N] [--cert PEM --key PEM] [--mode MODE] "
               "[--clock-offset SECONDS] [--delay-ms N] [--tokens v2|v1|both] [--voice-list ok|fail]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using ovantra::testing::FakeSpeechOptions;
  using Mode = FakeSpeechOptions::Mode;
  const std::map<std::string, Mode> modes = {{"normal", Mode::Normal},
                                             {"refuse", Mode::RefuseConnections},
                                             {"refuse-first", Mode::RefuseFirstConnection},
                                             {"close-mid-audio", Mode::CloseMidAudio},
                                             {"drop-mid-audio", Mode::DropMidAudio},
                                             {"no-audio", Mode::NoAudio},
                                             {"slow", Mode::Slow},
                                             {"silent", Mode::Silent},
                                             {"forbidden", Mode::Forbidden}};

  FakeSpeechOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      if (i + 1 >= argc) return usage(("missing value after " + flag).c_str());
      std::string value = argv[++i];
      if (flag == "--port") {
        unsigned long port = std::stoul(value);
        if (port > 65535) return usage("bad port");
        options.port = static_cast<unsigned short>(port);
      } else if (flag == "--cert") {
        options.certFile = value;
      } else if (flag == "--key") {
        options.keyFile = value;
      } else if (flag == "--mode") {
        auto found = modes.find(value);
        if (found == modes.end()) return usage(("unknown mode " + value).c_str());
        options.mode = found->second;
      } else if (flag == "--clock-offset") {
        options.clockOffsetSeconds = std::stod(value);
      } else if (flag == "--delay-ms") {
        options.slowDelay = std::chrono::milliseconds(std::stol(value));
      } else if (flag == "--tokens") {
        using Tokens = FakeSpeechOptions::Tokens;
        const std::map<std::string, Tokens> schemes = {
            {"v2", Tokens::V2Only}, {"v1", Tokens::V1Only}, {"both", Tokens::Both}};
        auto found = schemes.find(value);
        if (found == schemes.end()) return usage(("unknown token schemes " + value).c_str());
        options.tokens = found->second;
      } else if (flag == "--voice-list") {
        if (value != "ok" && value != "fail") return usage(("unknown voice list mode " + value).c_str());
        options.voiceListFails = value == "fail";
      } else {
        return usage(("unknown option " + flag).c_str());
      }
    }
  } catch (const std::exception&) {
    return usage("bad number");
  }
  if (options.certFile.empty() != options.keyFile.empty()) return usage("--cert and --key go together");

  // Catch the stop signals before the service's thread starts, so that one never ends the fake
  // before it has removed its certificate.
  ovantra::testing::StopSignals stopSignals;

  try {
    ovantra::testing::FakeSpeechService service(options);
    ovantra::testing::announceAndWaitForStop(service.url(), service.caFile(), stopSignals);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "fake-speech: %s\n", failure.what());
    return 1;
  }
  // The certificate made for this run is of no use to anybody afterwards.
  if (options.certFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ovantra::testing::sharedTestCertificate().directory, ignored);
  }
  return 0;
}
