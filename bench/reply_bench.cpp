// How fast a viewer's comment becomes a reply the page can play, and how far replies fall
// behind in a busy room. Everything runs against the fake live site and the fake speech service
// on loopback, through the program's own App (room, replies, speech queue, clips).
//
//   ratio reply-latency/speech-roundtrip
//       the median time from a pushed comment to its "utterance" event with the queue idle,
//       over the median time of one bare synthesis turn on a new connection (the least that one
//       turn per connection costs), measured in the same run.
//   metric backlog-last-lag-s
//       comments at 10/s for 10 s, every tenth message a gift, a speech service that takes
//       0.4 s per utterance and no page listening: how old the last reply was when it reached
//       the service. Also printed: how many of the gifts were spoken (all of them must be).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bare_speech_client.hpp"
#include "fake_live.hpp"
#include "fake_speech.hpp"
#include "log/log.hpp"
#include "ratio.hpp"
#include "tts/ssml.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ovantra::testing::FakeLive;
using ovantra::testing::FakeSpeechOptions;
using ovantra::testing::FakeSpeechService;

constexpr const char* kVoice = "zh-CN-XiaoxiaoNeural";

// The page's side: when each clip was announced, and its text.
class UtteranceLog final : public ovantra::app::PageEvents {
 public:
  void emit(const std::string&, const std::vector<std::string>&) override {}
  void emitJson(const std::string& name, const std::string& argumentsJson) override {
    if (name != "utterance") return;
    auto args = nlohmann::json::parse(argumentsJson, nullptr, false);
    std::string text = args.is_array() && !args.empty() ? args[0].value("text", std::string()) : std::string();
    std::lock_guard lock(mutex);
    announced.push_back({Clock::now(), std::move(text)});
    changed.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return announced.size();
  }
  // Waits for announcement number `n` (from 1); its time, or nothing after `limit`.
  std::optional<Clock::time_point> waitFor(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return announced.size() >= n; })) return std::nullopt;
    return announced[n - 1].first;
  }
  // Waits until nothing has been announced for `quiet`.
  void waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mutex);
    for (;;) {
      std::size_t seen = announced.size();
      if (!changed.wait_for(lock, quiet, [&] { return announced.size() != seen; })) return;
      if (Clock::now() > deadline) return;
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Clock::time_point, std::string>> announced;
};

// The program's backend between the two fakes; the working folder holds its a.mp3.
struct Stack {
  explicit Stack(FakeSpeechOptions speechOptions) : speech(speechOptions) {
    ovantra::Endpoints endpoints;
    endpoints.wire = ovantra::WireProfile::Legacy;  // no signer needed to measure replies
    endpoints.liveOrigin = live.origin();
    endpoints.pushHost = live.pushHost();
    endpoints.speechUrl = speech.url();
    endpoints.extraCaFile = live.caFile();  // both fakes serve the same test certificate
    app = std::make_unique<ovantra::app::App>(endpoints);
    app->startup(page);
  }
  bool connect(const nlohmann::json& settings) { return app->Connect(settings.dump()); }

  FakeLive live;
  FakeSpeechService speech;
  std::shared_ptr<UtteranceLog> page = std::make_shared<UtteranceLog>();
  std::unique_ptr<ovantra::app::App> app;
};

nlohmann::json roomSettings() {
  return {{"roomId", "123"},     {"voice", kVoice},       {"chatMsg", "{{.Msg}}"},
          {"giftMsg", "{{.NickName}}"}, {"likeMsg", ""}, {"enterMsg", ""}};
}

// A folder of its own for the program's a.mp3, and no log output.
void enterQuietScratchFolder() {
  static const bool entered = [] {
    ovantra::bench::enterScratchFolder();
    // The room and the templates log every message; a benchmark has no use for that.
    ovantra::log::setSinkForTesting([](ovantra::log::Stream, std::string_view) {});
    return true;
  }();
  (void)entered;
}

std::string chatFrame(const std::string& content) {
  return ovantra::testing::buildPushFrame({{"WebcastChatMessage", ovantra::testing::chatPayload("Tom", content)}});
}

// One stack for both sides of the ratio: the bare turns go to the same fake speech service.
Stack& quietStack() {
  static Stack* stack = [] {
    enterQuietScratchFolder();
    auto* made = new Stack(FakeSpeechOptions{});  // lives as long as the process
    if (!made->connect(roomSettings()) || !made->page->waitFor(1)) std::printf("the room did not connect\n");
    return made;
  }();
  return *stack;
}

void ReplyLatency(benchmark::State& state) {
  Stack& stack = quietStack();
  if (stack.page->count() == 0) {
    state.SkipWithError("the room did not connect");
    return;
  }
  std::vector<double> seconds;
  int n = 0;
  for (auto _ : state) {
    const std::size_t next = stack.page->count() + 1;
    const std::string frame = chatFrame("欢迎 Tom 来到直播间 " + std::to_string(++n));
    const auto start = Clock::now();
    stack.live.push(frame);
    auto announced = stack.page->waitFor(next);
    if (!announced) {
      state.SkipWithError("a reply never came");
      break;
    }
    const double elapsed = std::chrono::duration<double>(*announced - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  ovantra::bench::reportMedian(state, seconds);
}

void SpeechRoundTrip(benchmark::State& state) {
  ovantra::bench::runBareTurns(state, quietStack().speech, "欢迎 Tom 来到直播间", kVoice);
}

BENCHMARK(ReplyLatency)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SpeechRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

// The busy room: 100 messages at 10/s, a gift every tenth, 0.4 s per utterance.
int busyRoom() {
  enterQuietScratchFolder();
  FakeSpeechOptions slow;
  slow.mode = FakeSpeechOptions::Mode::Slow;
  slow.slowDelay = 400ms;
  Stack stack{slow};
  if (!stack.connect(roomSettings())) {
    std::printf("metric backlog-last-lag-s unavailable (the room did not connect)\n");
    return 1;
  }
  constexpr int kMessages = 100;
  std::map<std::string, Clock::time_point> pushedAt;  // by the tag in the reply's text
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    char tag[16];
    const bool gift = i % 10 == 9;
    std::snprintf(tag, sizeof tag, "[%s%03d]", gift ? "g" : "c", i);
    pushedAt[tag] = Clock::now();
    if (gift) {
      stack.live.push(ovantra::testing::buildPushFrame(
          {{"WebcastGiftMessage", ovantra::testing::giftPayload(std::string(tag), std::string("Rose"), 1)}}));
    } else {
      stack.live.push(chatFrame(tag));
    }
  }
  stack.page->waitForQuiet(3s, 60s);

  std::optional<Clock::time_point> lastAt;
  double lastLag = 0;
  int giftsSpoken = 0;
  int repliesSpoken = 0;
  for (const auto& connection : stack.speech.connectionLog()) {
    if (!connection.ssmlAt) continue;
    for (const auto& [tag, at] : pushedAt) {
      if (connection.ssml.find(tag) == std::string::npos) continue;
      ++repliesSpoken;
      if (tag[1] == 'g') ++giftsSpoken;
      if (!lastAt || *connection.ssmlAt > *lastAt) {
        lastAt = connection.ssmlAt;
        lastLag = std::chrono::duration<double>(*connection.ssmlAt - at).count();
      }
    }
  }
  std::printf("busy room: %d of %d replies spoken, %d of %d gifts\n", repliesSpoken, kMessages, giftsSpoken,
              kMessages / 10);
  std::printf("metric backlog-gifts-spoken %d/%d\n", giftsSpoken, kMessages / 10);
  if (!lastAt) {
    std::printf("metric backlog-last-lag-s unavailable (nothing was spoken)\n");
    return 1;
  }
  std::printf("metric backlog-last-lag-s %.2f\n", lastLag);
  return giftsSpoken == kMessages / 10 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int status = ovantra::bench::runWithRatios(
      argc, argv,
      {{"reply-latency/speech-roundtrip", "ReplyLatency/manual_time", "SpeechRoundTrip/manual_time",
        ovantra::bench::Measure::MedianWallTime}});
  return busyRoom() != 0 ? 1 : status;
}
