// What one utterance costs in our own client, against the fake speech service on loopback.
// Ours is tts::ReadMsg as the room calls it: a new client, a new connection, one turn, a.mp3
// written. The reference is a bare client that does only what one turn per connection has to:
// TCP (no Nagle delay), TLS with a context made once, the upgrade, the two messages, the audio
// up to turn.end, the close. Both are timed by the wall clock; each turn's time is recorded and
// the median shown as `p50_ms`. The ratio compares the mean wall time per turn.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_speech_client.hpp"
#include "fake_speech.hpp"
#include "ratio.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVoice = "zh-CN-XiaoxiaoNeural";
constexpr const char* kText = "欢迎 Tom 来到直播间";

ovantra::testing::FakeSpeechService& fake() {
  static ovantra::testing::FakeSpeechService service;
  return service;
}

void ReadMsgTurn(benchmark::State& state) {
  ovantra::bench::enterScratchFolder();
  ovantra::tts::SpeechSettings settings;
  settings.url = fake().url();
  settings.extraCaFile = fake().caFile();
  const int turnsBefore = fake().turnsEnded();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    ovantra::tts::ReadMsg(kText, kVoice, settings);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  if (fake().turnsEnded() - turnsBefore != static_cast<int>(state.iterations()))
    state.SkipWithError("not every call got its audio");
  ovantra::bench::reportMedian(state, seconds);
}

void BareTurn(benchmark::State& state) { ovantra::bench::runBareTurns(state, fake(), kText, kVoice); }

BENCHMARK(ReadMsgTurn)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareTurn)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(argc, argv,
                                       {{"speech-turn/bare-turn", "ReadMsgTurn/manual_time", "BareTurn/manual_time",
                                         ovantra::bench::Measure::WallTime}});
}
