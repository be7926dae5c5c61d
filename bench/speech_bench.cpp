// What one utterance costs in our own client, against the fake speech service on loopback.
// Ours is a speech session's turn with nothing waiting after it (so no connection is opened
// ahead): a new client, a new connection, one turn, a.mp3 written. The reference is a bare
// client that does only what one turn per connection has to: TCP (no Nagle delay), TLS with a
// context made once, the upgrade, the two messages, the audio up to turn.end, the close. Both
// are timed by the wall clock; each turn's time is recorded and the median shown as `p50_ms`.
// The ratio compares the mean wall time per turn.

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
#include "tts/audio_file.hpp"
#include "tts/speech_session.hpp"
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

void SessionTurn(benchmark::State& state) {
  ovantra::bench::enterScratchFolder();
  ovantra::tts::SpeechClientOptions options;
  options.url = fake().url();
  options.extraCaFile = fake().caFile();
  const int turnsBefore = fake().turnsEnded();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    ovantra::tts::SpeechSession session(options);
    ovantra::Result<std::string> audio = session.synthesize(ovantra::tts::ssmlDocument(kText, kVoice),
                                                            ovantra::tts::kOutputFormat, Clock::time_point::max(), false);
    if (audio) (void)ovantra::tts::writeAudioFile(audio.value(), ovantra::tts::kAudioFileName);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  if (fake().turnsEnded() - turnsBefore != static_cast<int>(state.iterations()))
    state.SkipWithError("not every call got its audio");
  ovantra::bench::reportMedian(state, seconds);
}

void BareTurn(benchmark::State& state) { ovantra::bench::runBareTurns(state, fake(), kText, kVoice); }

BENCHMARK(SessionTurn)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareTurn)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(argc, argv,
                                       {{"speech-turn/bare-turn", "SessionTurn/manual_time", "BareTurn/manual_time",
                                         ovantra::bench::Measure::WallTime}});
}
