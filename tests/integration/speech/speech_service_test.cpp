// The speech queue with the real synthesizer, against the fake speech service on loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_speech.hpp"
#include "log/log.hpp"
#include "speech/service_synthesizer.hpp"
#include "speech/speech_queue.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/ssml.hpp"

namespace ovantra::speech {
namespace {

using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using Mode = FakeSpeechOptions::Mode;
using std::chrono::milliseconds;
using std::chrono::seconds;

class CollectingSink : public ClipSink {
 public:
  void deliver(const Clip& clip) override {
    std::lock_guard lock(mutex);
    clips.push_back(clip);
    changed.notify_all();
  }
  std::vector<Clip> waitFor(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, seconds(30), [&] { return clips.size() >= count; });
    return clips;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clip> clips;
};

Utterance chat(std::string text) {
  Utterance utterance;
  utterance.kind = UtteranceKind::Chat;
  utterance.text = std::move(text);
  utterance.voice = "zh-CN-XiaoxiaoNeural";
  utterance.source = 1;
  return utterance;
}

class SpeechServiceQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tts::resetClockSkewForTesting();
    tts::resetAcceptedTokenSchemeForTesting();
  }

  std::unique_ptr<SpeechQueue> queueFor(const FakeSpeechService& fake, QueuePolicy policy = {}) {
    SpeechQueueOptions options;
    options.policy = policy;
    options.synthesize = serviceSynthesizer(tts::SpeechSettings{fake.url(), kSpeechClientToken, fake.caFile()});
    options.sink = sink;
    return std::make_unique<SpeechQueue>(std::move(options));
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  log::Capture capture;
};

TEST_F(SpeechServiceQueueTest, WaitingRepliesFindTheirConnectionsOpen) {
  FakeSpeechOptions options;
  options.mode = Mode::Slow;
  options.slowDelay = milliseconds(800);  // time enough to open a connection, also under a sanitizer
  FakeSpeechService fake(options);
  auto queue = queueFor(fake);
  for (const char* text : {"one", "two", "three", "four"}) queue->add(chat(text));
  const std::vector<Clip> clips = sink->waitFor(4);
  ASSERT_EQ(clips.size(), 4u);
  for (const Clip& clip : clips) EXPECT_EQ(*clip.audio, testing::speechClip());
  EXPECT_EQ(clips[3].text, "four");
  // One turn per connection; each reply after the first found the connection opened during the
  // turn before it, and the last turn opened one more, which waits for the next reply.
  const std::vector<testing::FakeSpeechConnection> log = fake.connectionLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log.back().ssmlAt.has_value());
  EXPECT_EQ(fake.turnsEnded(), 4);
  const auto turnOf = [&](const std::string& text) {
    for (const auto& connection : log)
      if (connection.ssml == tts::ssmlDocument(text, "zh-CN-XiaoxiaoNeural")) return connection;
    ADD_FAILURE() << "no turn for " << text;
    return testing::FakeSpeechConnection{};
  };
  const auto endOf = [&](const std::string& text) {
    return turnOf(text).turnEndAt.value_or(std::chrono::steady_clock::time_point{});
  };
  EXPECT_LT(turnOf("three").upgradedAt, endOf("two"));
  EXPECT_LT(turnOf("four").upgradedAt, endOf("three"));
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
  EXPECT_EQ(capture.out(), "");
}

TEST_F(SpeechServiceQueueTest, DeadServiceFailsEachUtteranceAndHoldsNobody) {
  FakeSpeechService fake([] {
    FakeSpeechOptions options;
    options.mode = Mode::RefuseConnections;
    return options;
  }());
  auto queue = queueFor(fake);
  for (int i = 0; i < 3; ++i) queue->add(chat("chat " + std::to_string(i)));
  std::shared_future<bool> notice = queue->addNotice("notice", "zh-CN-XiaoxiaoNeural");
  ASSERT_EQ(notice.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(notice.get());
  // Each failure is one console line, and nothing was delivered.
  ASSERT_TRUE(queue->waitUntilIdleForTesting(seconds(30)));
  const std::string out = capture.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_EQ(out.rfind("speech service: ", 0), 0u) << out;
  EXPECT_TRUE(sink->waitFor(0).empty());
}

TEST_F(SpeechServiceQueueTest, HangingServiceIsLeftAtTheDeadline) {
  FakeSpeechOptions options;
  options.mode = Mode::Slow;
  options.slowDelay = seconds(60);
  FakeSpeechService fake(options);
  QueuePolicy policy;
  policy.synthesisDeadline = milliseconds(800);
  auto queue = queueFor(fake, policy);
  const auto start = std::chrono::steady_clock::now();
  std::shared_future<bool> first = queue->addNotice("first", "zh-CN-XiaoxiaoNeural");
  std::shared_future<bool> second = queue->addNotice("second", "zh-CN-XiaoxiaoNeural");
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(capture.out(),
            "speech service: no end of the utterance by its deadline\n"
            "speech service: no end of the utterance by its deadline\n");
  // Each notice was asked for once.
  EXPECT_EQ(fake.ssmlDocuments().size(), 2u);
}

TEST_F(SpeechServiceQueueTest, StopEndsTheTurnUnderWayWhileAnotherHolderKeepsTheQueue) {
  FakeSpeechOptions options;
  options.mode = Mode::Slow;
  options.slowDelay = seconds(60);  // far beyond the turn's own limits
  FakeSpeechService fake(options);
  std::shared_ptr<SpeechQueue> queue = queueFor(fake);
  std::shared_ptr<SpeechQueue> roomsHold = queue;  // as a room's listener holds it
  std::shared_future<bool> notice = queue->addNotice("hanging", "zh-CN-XiaoxiaoNeural");
  const auto asked = std::chrono::steady_clock::now();
  while (fake.ssmlDocuments().empty() && std::chrono::steady_clock::now() - asked < seconds(20))
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(fake.ssmlDocuments().size(), 1u);

  const auto stopped = std::chrono::steady_clock::now();
  queue->stop();
  // Well inside the service's 10 s audio limit: the turn was cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, seconds(3));
  ASSERT_EQ(notice.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_FALSE(notice.get());
  // A cancelled turn is no failure worth a line, and a stopped queue takes nothing more.
  roomsHold->add(chat("after the end"));
  EXPECT_FALSE(roomsHold->addNotice("after the end", "zh-CN-XiaoxiaoNeural").get());
  EXPECT_EQ(capture.out(), "");
  EXPECT_TRUE(sink->waitFor(0).empty());
  EXPECT_EQ(fake.ssmlDocuments().size(), 1u);
}

TEST_F(SpeechServiceQueueTest, TheProsodyInForceWhenATurnStartsGoesToTheService) {
  FakeSpeechService fake;
  auto queue = queueFor(fake);
  const tts::Prosody faster{30, -4, 12};
  queue->setProsody(faster);
  std::shared_future<bool> adjusted = queue->addNotice("adjusted", "zh-CN-XiaoxiaoNeural");
  ASSERT_EQ(adjusted.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(adjusted.get());
  // A reply that names a prosody of its own keeps it; back to the defaults, the old document.
  Utterance own = chat("own");
  own.prosody = tts::Prosody{-20, 0, 0};
  queue->add(own);
  ASSERT_EQ(sink->waitFor(2).size(), 2u);
  queue->setProsody({});
  std::shared_future<bool> plain = queue->addNotice("plain", "zh-CN-XiaoxiaoNeural");
  ASSERT_EQ(plain.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(plain.get());
  EXPECT_EQ(fake.ssmlDocuments(),
            (std::vector<std::string>{tts::ssmlDocument("adjusted", "zh-CN-XiaoxiaoNeural", faster),
                                      tts::ssmlDocument("own", "zh-CN-XiaoxiaoNeural", tts::Prosody{-20, 0, 0}),
                                      tts::ssmlDocument("plain", "zh-CN-XiaoxiaoNeural")}));
  EXPECT_NE(fake.ssmlDocuments().at(0).find("<prosody rate=\"+30%\" pitch=\"-4Hz\" volume=\"+12%\">"),
            std::string::npos);
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ovantra::speech
