#include "speech/speech_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_speech.hpp"
#include "log/log.hpp"

namespace ovantra::speech {
namespace {

using Kind = UtteranceKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(10);  // for things that happen at once, on a busy machine

Utterance reply(Kind kind, std::string text, SourceId source = 1, std::string userId = {}) {
  Utterance utterance;
  utterance.kind = kind;
  utterance.text = std::move(text);
  utterance.voice = "zh-CN-XiaoxiaoNeural";
  utterance.source = source;
  utterance.userId = std::move(userId);
  return utterance;
}

// Collects what the queue hands out.
class RecordingSink : public ClipSink {
 public:
  void deliver(const Clip& clip) override {
    std::unique_lock lock(mutex);
    gateOpen.wait(lock, [&] { return !holdDeliveries; });
    clips.push_back(clip);
    changed.notify_all();
  }
  void queueChanged(const QueueState& state) override {
    std::lock_guard lock(mutex);
    states.push_back(state);
  }

  // Waits until `count` clips came; returns the texts of all so far.
  std::vector<std::string> waitForTexts(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return clips.size() >= count; });
    return textsLocked();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return textsLocked();
  }
  std::vector<Clip> allClips() {
    std::lock_guard lock(mutex);
    return clips;
  }
  std::vector<QueueState> allStates() {
    std::lock_guard lock(mutex);
    return states;
  }
  void setHold(bool hold) {
    std::lock_guard lock(mutex);
    holdDeliveries = hold;
    gateOpen.notify_all();
  }

 private:
  std::vector<std::string> textsLocked() const {
    std::vector<std::string> texts;
    for (const Clip& clip : clips) texts.push_back(clip.text);
    return texts;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable gateOpen;
  bool holdDeliveries = false;
  std::vector<Clip> clips;
  std::vector<QueueState> states;
};

// A synthesizer under the test's control: it records every request, can be held at a gate,
// can hang until the request's deadline, and can fail.
class FakeSynthesizer {
 public:
  enum class Behaviour { Answer, Fail, Throw, HangUntilDeadline };

  Synthesizer function() {
    return [this](const SynthesisRequest& request) -> Result<std::string> {
      std::unique_lock lock(mutex);
      requests.push_back(request);
      arrived.notify_all();
      gate.wait(lock, [&] { return !held; });
      Behaviour behaviour = behaviours.count(request.text) ? behaviours[request.text] : Behaviour::Answer;
      switch (behaviour) {
        case Behaviour::Answer:
          return testing::speechClip();
        case Behaviour::Fail:
          return Error{"speech service: refused " + request.text};
        case Behaviour::Throw:
          throw std::runtime_error("broken " + request.text);
        case Behaviour::HangUntilDeadline:
          gate.wait_until(lock, request.deadline, [] { return false; });
          return Error{"speech service: no end of the utterance by its deadline"};
      }
      return Error{"unreachable"};
    };
  }

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    gate.notify_all();
  }
  void behave(const std::string& text, Behaviour behaviour) {
    std::lock_guard lock(mutex);
    behaviours[text] = behaviour;
  }
  // Waits until `count` requests came (the worker is then inside the count-th one).
  bool waitForRequests(size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, kPatience, [&] { return requests.size() >= count; });
  }
  std::vector<SynthesisRequest> allRequests() {
    std::lock_guard lock(mutex);
    return requests;
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable gate;
  bool held = false;
  std::map<std::string, Behaviour> behaviours;
  std::vector<SynthesisRequest> requests;
};

class SpeechQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<SpeechQueue> makeQueue(QueuePolicy policy = {}) {
    SpeechQueueOptions options;
    options.policy = policy;
    options.synthesize = synthesizer.function();
    options.sink = sink;
    options.clock = clock;
    return std::make_unique<SpeechQueue>(std::move(options));
  }

  // Holds the worker inside the synthesis of a first notice, so that what comes next waits.
  std::shared_future<bool> holdWorker(SpeechQueue& queue) {
    synthesizer.hold();
    std::shared_future<bool> first = queue.addNotice("hold", "v");
    EXPECT_TRUE(synthesizer.waitForRequests(1));
    return first;
  }

  log::Capture capture;  // the journal's lines, and the console lines of failures
  FakeSynthesizer synthesizer;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(SpeechQueueTest, NoticesFirstThenRepliesByRankEachClipNumbered) {
  auto queue = makeQueue();
  std::shared_future<bool> first = holdWorker(*queue);
  queue->add(reply(Kind::Entry, "entry"));
  queue->add(reply(Kind::Chat, "chat"));
  queue->add(reply(Kind::Like, "like", 1, "u1"));
  queue->add(reply(Kind::Gift, "gift"));
  std::shared_future<bool> second = queue->addNotice("second notice", "v");
  EXPECT_EQ(queue->state().pending, 5u);
  synthesizer.release();
  EXPECT_EQ(sink->waitForTexts(6),
            (std::vector<std::string>{"hold", "second notice", "gift", "chat", "like", "entry"}));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  const std::vector<Clip> clips = sink->allClips();
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i].id, i + 1);
    EXPECT_EQ(*clips[i].audio, testing::speechClip());
    EXPECT_EQ(clips[i].length, milliseconds(1501));
  }
  EXPECT_EQ(clips[2].kind, Kind::Gift);
  EXPECT_EQ(clips[5].kind, Kind::Entry);
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->allStates().back(), (QueueState{0, std::nullopt}));
  // Each request carried its voice.
  const std::vector<SynthesisRequest> requests = synthesizer.allRequests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].voice, "v");
  EXPECT_EQ(requests[2].voice, "zh-CN-XiaoxiaoNeural");
}

TEST_F(SpeechQueueTest, AddingNeverWaitsForSpeech) {
  // The worker is stuck in a synthesis; a flood of replies still goes in at once (otherwise
  // this test would hang), and the queue keeps only its capacity of them.
  auto queue = makeQueue();
  holdWorker(*queue);
  for (int i = 0; i < 200; ++i) queue->add(reply(Kind::Chat, "chat " + std::to_string(i)));
  EXPECT_EQ(queue->state().pending, 50u);
  const std::string log = capture.err();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 150);
  EXPECT_NE(log.find("speech: dropped chat reply \"chat 0\": the queue is full (50 waiting) and a chat came"),
            std::string::npos);
  synthesizer.release();
  EXPECT_EQ(sink->waitForTexts(51).back(), "chat 199");
}

TEST_F(SpeechQueueTest, EmptyTextsAreNotQueued) {
  auto queue = makeQueue();
  queue->add(reply(Kind::Chat, ""));
  std::shared_future<bool> notice = queue->addNotice("", "v");
  ASSERT_EQ(notice.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(notice.get());
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_TRUE(synthesizer.allRequests().empty());
  EXPECT_TRUE(sink->texts().empty());
}

TEST_F(SpeechQueueTest, FailuresArePrintedAndTheNextUtteranceGoesOn) {
  synthesizer.behave("refused", FakeSynthesizer::Behaviour::Fail);
  synthesizer.behave("throws", FakeSynthesizer::Behaviour::Throw);
  auto queue = makeQueue();
  std::shared_future<bool> refused = queue->addNotice("refused", "v");
  std::shared_future<bool> thrown = queue->addNotice("throws", "v");
  queue->add(reply(Kind::Chat, "fine"));
  EXPECT_EQ(sink->waitForTexts(1), std::vector<std::string>{"fine"});
  EXPECT_FALSE(refused.get());
  EXPECT_FALSE(thrown.get());
  EXPECT_EQ(capture.out(), "speech service: refused refused\nspeech service: broken throws\n");
  EXPECT_EQ(sink->allClips()[0].id, 1u);  // failures use up no clip number
}

TEST_F(SpeechQueueTest, HangingSynthesisEndsAtItsDeadline) {
  QueuePolicy policy;
  policy.synthesisDeadline = milliseconds(300);
  synthesizer.behave("hangs", FakeSynthesizer::Behaviour::HangUntilDeadline);
  auto queue = makeQueue(policy);
  const auto before = std::chrono::steady_clock::now();
  queue->add(reply(Kind::Gift, "hangs"));
  queue->add(reply(Kind::Chat, "after"));
  EXPECT_EQ(sink->waitForTexts(1), std::vector<std::string>{"after"});
  const std::vector<SynthesisRequest> requests = synthesizer.allRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[0].deadline, before + milliseconds(300));
  EXPECT_LE(requests[0].deadline, std::chrono::steady_clock::now());
  EXPECT_EQ(capture.out(), "speech service: no end of the utterance by its deadline\n");
  EXPECT_EQ(QueuePolicy{}.synthesisDeadline, seconds(10));
}

TEST_F(SpeechQueueTest, NoticeCountsAsDoneOnlyOnceDelivered) {
  auto queue = makeQueue();
  sink->setHold(true);
  std::shared_future<bool> notice = queue->addNotice("connected", "v");
  ASSERT_TRUE(synthesizer.waitForRequests(1));
  EXPECT_EQ(notice.wait_for(milliseconds(50)), std::future_status::timeout);
  sink->setHold(false);
  EXPECT_TRUE(notice.get());
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"connected"});
}

TEST_F(SpeechQueueTest, StaleRepliesAreDroppedWhenTheirTurnComes) {
  auto queue = makeQueue();
  holdWorker(*queue);
  queue->add(reply(Kind::Chat, "old"));
  queue->add(reply(Kind::Gift, "old gift"));
  clock->advance(seconds(7));
  queue->add(reply(Kind::Chat, "new"));
  synthesizer.release();
  EXPECT_EQ(sink->waitForTexts(3), (std::vector<std::string>{"hold", "old gift", "new"}));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 3u);
  EXPECT_NE(capture.err().find("speech: dropped chat reply \"old\": 7.0 s old when its turn came\n"), std::string::npos)
      << capture.err();
}

TEST_F(SpeechQueueTest, ComboIsSpokenOnceAfterItsQuietTime) {
  auto queue = makeQueue();
  Utterance gift = reply(Kind::Gift, "rose x1", 1, "u1");
  gift.combo = GiftCombo{"G1", 1, false};
  queue->add(gift);
  clock->advance(milliseconds(500));
  gift.text = "rose x4";
  gift.combo.comboCount = 4;
  gift.receivedAt = {};
  queue->add(gift);
  EXPECT_EQ(queue->state().pending, 1u);
  clock->advance(milliseconds(2999));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_TRUE(sink->texts().empty());
  clock->advance(milliseconds(1));
  EXPECT_EQ(sink->waitForTexts(1), std::vector<std::string>{"rose x4"});
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(synthesizer.allRequests().size(), 1u);
}

TEST_F(SpeechQueueTest, WithAPageSubscribedSynthesisStaysTwoAheadOfPlayback) {
  auto queue = makeQueue();
  queue->setPageSubscribed(true);
  for (const char* text : {"c1", "c2", "c3"}) queue->add(reply(Kind::Chat, text));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"c1", "c2"}));

  // Reports move it on.
  queue->playbackStarted(1);
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(queue->state(), (QueueState{1, 1}));
  EXPECT_EQ(sink->texts().size(), 2u);
  queue->playbackEnded(1);
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(queue->state(), (QueueState{0, std::nullopt}));

  // Notices are never held back.
  std::shared_future<bool> notice = queue->addNotice("notice", "v");
  EXPECT_TRUE(notice.get());

  // A page that stops reporting holds nothing up for long: a clip counts as played after its
  // length (1.501 s) and 2 s more, counted from the end of the one before.
  clock->advance(milliseconds(3500));
  queue->add(reply(Kind::Chat, "c4"));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 4u);
  clock->advance(milliseconds(1));  // c2 has played by now
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 4u);  // still two ahead: c3 and the notice
  clock->advance(milliseconds(3501));   // and now c3
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"c1", "c2", "c3", "notice", "c4"}));
}

TEST_F(SpeechQueueTest, ReportedStartRestartsTheClipsTimer) {
  auto queue = makeQueue();
  queue->setPageSubscribed(true);
  for (const char* text : {"c1", "c2"}) queue->add(reply(Kind::Chat, text));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  clock->advance(seconds(3));
  queue->add(reply(Kind::Chat, "c3"));
  queue->playbackStarted(1);  // late: the clip plays until 3 + 1.501 s and counts until 3 + 3.501 s
  clock->advance(milliseconds(3500));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 2u);
  clock->advance(milliseconds(1));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(SpeechQueueTest, WithoutAPageNothingWaitsForPlayback) {
  auto queue = makeQueue();
  for (const char* text : {"c1", "c2", "c3", "c4"}) queue->add(reply(Kind::Chat, text));
  EXPECT_EQ(sink->waitForTexts(4).size(), 4u);
  // A page that goes away releases what waited for it.
  queue->setPageSubscribed(true);
  queue->add(reply(Kind::Chat, "c5"));
  queue->add(reply(Kind::Chat, "c6"));
  queue->add(reply(Kind::Chat, "c7"));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 6u);
  queue->setPageSubscribed(false);
  EXPECT_EQ(sink->waitForTexts(7).size(), 7u);
}

TEST_F(SpeechQueueTest, SkipClosesTheCurrentClipAndReportsIt) {
  auto queue = makeQueue();
  queue->setPageSubscribed(true);
  for (const char* text : {"c1", "c2", "c3", "c4"}) queue->add(reply(Kind::Chat, text));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  queue->playbackStarted(1);
  EXPECT_EQ(queue->skipCurrent(), std::optional<ClipId>(1));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 3u);
  EXPECT_EQ(queue->state().playingId, std::nullopt);
  // Nothing reported playing: the next clip due is the one skipped.
  EXPECT_EQ(queue->skipCurrent(), std::optional<ClipId>(2));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts().size(), 4u);
  // Reports about clips that never were are ignored.
  queue->playbackStarted(99);
  queue->playbackEnded(0);
  EXPECT_EQ(queue->state().playingId, std::nullopt);
  // The page saw every change of the playing clip.
  const std::vector<QueueState> states = sink->allStates();
  EXPECT_NE(std::find(states.begin(), states.end(), QueueState{2, 1}), states.end());
}

TEST_F(SpeechQueueTest, ClosingARoomAndClearingDropRepliesNotNotices) {
  auto queue = makeQueue();
  holdWorker(*queue);
  queue->add(reply(Kind::Chat, "room 1 a", 1));
  queue->add(reply(Kind::Gift, "room 1 gift", 1));
  queue->add(reply(Kind::Chat, "room 2 a", 2));
  std::shared_future<bool> bye = queue->addNotice("bye", "v");
  queue->closeSource(1);
  queue->add(reply(Kind::Chat, "room 1 late", 1));
  EXPECT_EQ(queue->state().pending, 2u);
  queue->clearQueue();
  EXPECT_EQ(queue->state().pending, 1u);
  synthesizer.release();
  EXPECT_TRUE(bye.get());
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"hold", "bye"}));
  const std::vector<QueueState> states = sink->allStates();
  EXPECT_NE(std::find(states.begin(), states.end(), QueueState{4, std::nullopt}), states.end());
  EXPECT_EQ(states.back(), (QueueState{0, std::nullopt}));
}

TEST_F(SpeechQueueTest, StoppingReleasesEveryoneWaitingForANotice) {
  auto queue = makeQueue();
  std::shared_future<bool> first = holdWorker(*queue);
  std::shared_future<bool> second = queue->addNotice("second", "v");
  std::shared_future<bool> third = queue->addNotice("third", "v");
  std::thread stopper([&] { queue.reset(); });
  // Whether the worker still gets to the second notice depends on timing; nobody may be left
  // waiting either way.
  std::this_thread::sleep_for(milliseconds(20));
  synthesizer.release();
  stopper.join();
  EXPECT_TRUE(first.get());
  for (const auto& notice : {second, third}) EXPECT_EQ(notice.wait_for(milliseconds(0)), std::future_status::ready);
}

TEST_F(SpeechQueueTest, ManyCallersAtOnce) {
  // For the thread sanitizer: rooms, pages and the worker all at once.
  auto queue = makeQueue();
  queue->setPageSubscribed(true);
  std::vector<std::shared_future<bool>> notices;
  std::mutex noticesMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        queue->add(reply(i % 3 == 0 ? Kind::Gift : Kind::Chat, "t" + std::to_string(t) + " " + std::to_string(i),
                         static_cast<SourceId>(t)));
        if (i % 10 == 0) {
          std::lock_guard lock(noticesMutex);
          notices.push_back(queue->addNotice("notice", "v"));
        }
        if (i % 7 == 0) queue->playbackEnded(static_cast<ClipId>(i));
        if (i % 13 == 0) (void)queue->skipCurrent();
        (void)queue->state();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) clock->advance(seconds(1));
  });
  for (auto& thread : threads) thread.join();
  queue->setPageSubscribed(false);
  for (const auto& notice : notices) EXPECT_TRUE(notice.get());
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  const std::vector<Clip> clips = sink->allClips();
  for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(clips[i].id, i + 1);
  EXPECT_EQ(queue->state().pending, 0u);
}

}  // namespace
}  // namespace ovantra::speech
