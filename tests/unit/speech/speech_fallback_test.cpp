/*
 * Checks how speech moves from an online service to a local voice when the service fails, and back
 * again later. The tests feed scripted answers into SpeechFallback through callbacks and read what
 * came of them: the clip's text, the requests the service saw, the texts the local voice spoke and
 * the states published. Retry waits run on a manual clock that the tests advance, while request
 * deadlines use the real steady clock. An empty answer queue means a working service, so a test
 * lists its failures first and lets the queue run dry to bring the service back.
 */
#include "speech/speech_fallback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovantra::speech {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// An online service whose next answers the test decides, and a local voice that says which text
// it spoke; both remember their calls.
struct Voices {
  std::vector<Result<std::string>> onlineAnswers;  // taken in order; when empty: a clip
  std::vector<SynthesisRequest> onlineCalls;
  std::vector<std::string> localTexts;
  bool localFails = false;
  std::vector<SpeechState> published;
  // Shared with the options, so advancing it here moves the time the fallback sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // The callbacks capture this, so a Voices object must outlive the fallback it made; the tests
  // declare it first, which destroys it last.
  std::shared_ptr<SpeechFallback> fallback(bool enabled = true) {
    SpeechFallbackOptions options;
    options.online = [this](const SynthesisRequest& request) -> Result<std::string> {
      onlineCalls.push_back(request);
      // The prefix tells the tests which voice made the clip: "online:到" here, "local:到" from the
      // other callback.
      if (onlineAnswers.empty()) return std::string("online:" + request.text);
      // Copied out before the erase, which destroys the front element.
      Result<std::string> answer = onlineAnswers.front();
      onlineAnswers.erase(onlineAnswers.begin());
      return answer;
    };
    options.local = [this](const SynthesisRequest& request) -> Result<std::string> {
      localTexts.push_back(request.text);
      if (localFails) return Error{"espeak-ng: exit status 1"};
      return std::string("local:" + request.text);
    };
    options.clock = clock;
    options.changed = [this](const SpeechState& now) { published.push_back(now); };
    options.enabled = enabled;
    return std::make_shared<SpeechFallback>(std::move(options));
  }
};

SynthesisRequest request(std::string text, std::string voice = "zh-CN-XiaoxiaoNeural") {
  SynthesisRequest made;
  made.text = std::move(text);
  made.voice = std::move(voice);
  // Real time, not the manual clock: advancing the clock by minutes in a test does not bring this
  // deadline nearer.
  made.deadline = std::chrono::steady_clock::now() + seconds(10);
  return made;
}

struct FailureCase {
  const char* name;
  Result<std::string> answer;
  const char* reason;
};

TEST(SpeechFallback, EveryKindOfOnlineFailureSpeaksTheSameUtteranceLocally) {
  const std::vector<FailureCase> cases = {
      {"refused", Error{"speech service: HTTP 403", 403, ErrorKind::Refused}, "speech service: HTTP 403"},
      {"no audio in time", Error{"speech service: no audio in time", 0, ErrorKind::Timeout},
       "speech service: no audio in time"},
      {"dropped mid-audio", Error{"speech service: connection lost before the end of the utterance"},
       "speech service: connection lost before the end of the utterance"},
      {"a turn without audio", std::string(), "在线语音没有返回音频"},
  };
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    // A fresh set per case: a fallback already under way would wait for its retry time and not ask
    // the service.
    Voices voices;
    voices.onlineAnswers = {failure.answer};
    auto fallback = voices.fallback();
    Result<std::string> spoken = fallback->synthesize(request("你好"));
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken.value(), "local:你好");
    ASSERT_EQ(voices.published.size(), 1u);
    // For a turn without audio the service reports success with an empty clip, so the reason is
    // the fallback's own text; in the other cases it is the error's message unchanged.
    EXPECT_EQ(voices.published[0], (SpeechState{false, failure.reason}));
    EXPECT_EQ(fallback->state(), voices.published[0]);
    // The online turn was told how long to wait for its first audio.
    ASSERT_EQ(voices.onlineCalls.size(), 1u);
    // The limit was set before this line reads the clock, so a limit of three seconds from the
    // call passes however slowly the test runs.
    EXPECT_LE(voices.onlineCalls[0].firstAudioBy, std::chrono::steady_clock::now() + seconds(3));
  }
}

TEST(SpeechFallback, TriesTheOnlineServiceAgainAfterGrowingWaitsAndItsFirstSuccessEndsTheFallback) {
  Voices voices;
  const Error refused{"speech service: HTTP 403", 403, ErrorKind::Refused};
  // Five refusals: the first utterance takes one and the rounds 0 to 3 take the rest, so round 4
  // finds the queue empty and gets a clip.
  voices.onlineAnswers = {refused, refused, refused, refused, refused};
  auto fallback = voices.fallback();
  ASSERT_TRUE(fallback->synthesize(request("第一")));
  // The waits after the 1st..5th failure in a row; until each has passed, the local voice alone.
  const std::vector<Duration> waits = {seconds(30), minutes(1), minutes(2), minutes(5), minutes(5)};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t onlineBefore = voices.onlineCalls.size();
    // Stops one second short of the wait. The early utterance must not reach the service, nor may
    // it push the retry back, because one more second has to be enough below.
    voices.clock->advance(waits[i] - seconds(1));
    Result<std::string> early = fallback->synthesize(request("早"));
    ASSERT_TRUE(early);
    EXPECT_EQ(early.value(), "local:早");
    EXPECT_EQ(voices.onlineCalls.size(), onlineBefore) << "tried before its time";
    voices.clock->advance(seconds(1));
    Result<std::string> due = fallback->synthesize(request("到"));
    ASSERT_TRUE(due);
    EXPECT_EQ(voices.onlineCalls.size(), onlineBefore + 1);
    // The 6th try finds the service back.
    EXPECT_EQ(due.value(), i + 1 < waits.size() ? "local:到" : "online:到");
  }
  // One word when it failed, one when it came back: retries that failed again said nothing new.
  ASSERT_EQ(voices.published.size(), 2u);
  EXPECT_FALSE(voices.published[0].online);
  // The default state is the healthy one, online and with no reason.
  EXPECT_EQ(voices.published[1], SpeechState{});
  EXPECT_EQ(fallback->synthesize(request("再")).value(), "online:再");
}

TEST(SpeechFallback, TheLocalVoiceByNameIsAlwaysLocalAndChangesNoState) {
  Voices voices;
  auto fallback = voices.fallback(/*enabled=*/false);
  // Built with the fallback off, so the local clip comes from the voice name and not from a
  // failure.
  Result<std::string> spoken = fallback->synthesize(request("你好", kLocalVoiceName));
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken.value(), "local:你好");
  EXPECT_TRUE(voices.onlineCalls.empty());
  EXPECT_TRUE(voices.published.empty());
}

TEST(SpeechFallback, OffItLeavesTheOnlineServicesAnswersAsTheyAre) {
  Voices voices;
  // An error and then an empty success, the two outcomes that would start the local voice if the
  // fallback were on.
  voices.onlineAnswers = {Error{"speech service: HTTP 403", 403, ErrorKind::Refused}, std::string()};
  auto fallback = voices.fallback(/*enabled=*/false);
  Result<std::string> refused = fallback->synthesize(request("一"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 403);
  // A turn without audio stays what it was.
  Result<std::string> empty = fallback->synthesize(request("二"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), "");
  EXPECT_TRUE(voices.localTexts.empty());
  EXPECT_TRUE(voices.published.empty());
  // Without the fallback nothing limits the wait for the first audio but the deadline.
  EXPECT_EQ(voices.onlineCalls[0].firstAudioBy, std::chrono::steady_clock::time_point::max());
}

TEST(SpeechFallback, WithoutALocalVoiceEveryUtteranceAsksTheServiceAsBefore) {
  Voices voices;
  const Error refused{"speech service: HTTP 403", 403, ErrorKind::Refused};
  voices.onlineAnswers = {refused, refused};
  // Options built by hand, since the helper's local voice works and sets no localReady. Here the
  // local callback fails the test if it is reached.
  SpeechFallbackOptions withoutLocal;
  withoutLocal.online = [&](const SynthesisRequest& request) -> Result<std::string> {
    voices.onlineCalls.push_back(request);
    Result<std::string> answer = voices.onlineAnswers.front();
    voices.onlineAnswers.erase(voices.onlineAnswers.begin());
    return answer;
  };
  withoutLocal.local = [&](const SynthesisRequest&) -> Result<std::string> {
    ADD_FAILURE() << "the missing local voice was asked";
    return Error{"本地语音未安装"};
  };
  withoutLocal.localReady = [] { return false; };
  withoutLocal.clock = voices.clock;
  withoutLocal.changed = [&](const SpeechState& now) { voices.published.push_back(now); };
  SpeechFallback missing(std::move(withoutLocal));
  EXPECT_EQ(missing.synthesize(request("一")).error().code, 403);
  // The clock has not moved since the first refusal, so a second call to the service shows that no
  // retry wait was started.
  EXPECT_EQ(missing.synthesize(request("二")).error().code, 403);
  EXPECT_EQ(voices.onlineCalls.size(), 2u);
  // With no voice to fall back to, a refusal is no change of state: nothing is published and the
  // state stays online.
  EXPECT_TRUE(voices.published.empty());
  EXPECT_TRUE(missing.state().online);
}

TEST(SpeechFallback, TurningItOffEndsAFallbackUnderWay) {
  Voices voices;
  voices.onlineAnswers = {Error{"speech service: HTTP 403", 403, ErrorKind::Refused}};
  auto fallback = voices.fallback();
  ASSERT_TRUE(fallback->synthesize(request("一")));
  // The first utterance published the failure; switching off must publish the healthy state as the
  // second entry.
  fallback->setEnabled(false);
  ASSERT_EQ(voices.published.size(), 2u);
  EXPECT_EQ(voices.published[1], SpeechState{});
  // The next utterance goes to the service at once, although its retry time has not come.
  EXPECT_EQ(fallback->synthesize(request("二")).value(), "online:二");
}

TEST(SpeechFallback, BothVoicesFailingIsAnErrorThatNamesTheLocalOne) {
  Voices voices;
  voices.onlineAnswers = {Error{"speech service: HTTP 403", 403, ErrorKind::Refused}};
  voices.localFails = true;
  auto fallback = voices.fallback();
  Result<std::string> spoken = fallback->synthesize(request("一"));
  ASSERT_FALSE(spoken);
  EXPECT_NE(spoken.error().message.find("本地语音也失败"), std::string::npos) << spoken.error().message;
  // The local voice's own error text has to survive inside the combined message.
  EXPECT_NE(spoken.error().message.find("exit status 1"), std::string::npos) << spoken.error().message;
}

TEST(SpeechFallback, AStoppedQueueGetsNoLocalVoice) {
  Voices voices;
  voices.onlineAnswers = {Error{"speech service: cancelled", 0, ErrorKind::Cancelled}};
  auto fallback = voices.fallback();
  std::stop_source stop;
  // Requested before the call, so the stop is already visible when the online callback returns its
  // Cancelled error.
  stop.request_stop();
  SynthesisRequest stopped = request("一");
  stopped.stop = stop.get_token();
  EXPECT_FALSE(fallback->synthesize(stopped));
  EXPECT_TRUE(voices.localTexts.empty());
  // A cancelled turn says nothing about the service's health, so no failure is published either.
  EXPECT_TRUE(voices.published.empty());
}

TEST(SpeechFallback, RetryDelays) {
  // The 40 shows that the wait stays at five minutes for long runs of failures and does not go on
  // growing.
  const std::vector<std::pair<int, Duration>> table = {
      {1, seconds(30)}, {2, minutes(1)}, {3, minutes(2)}, {4, minutes(5)}, {5, minutes(5)}, {40, minutes(5)}};
  for (const auto& [failures, wait] : table) EXPECT_EQ(retryDelay(failures), wait) << failures;
}

}  // namespace
}  // namespace ovantra::speech
