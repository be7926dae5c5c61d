// The local voice with this machine's espeak-ng, and the fallback to it when the fake speech
// service fails in each way it can.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "fake_speech.hpp"
#include "log/log.hpp"
#include "platform/filter_program.hpp"
#include "speech/local_voice.hpp"
#include "speech/service_synthesizer.hpp"
#include "speech/speech_fallback.hpp"
#include "speech/speech_queue.hpp"
#include "speech/wav.hpp"
#include "tts/sec_ms_gec.hpp"

namespace ovantra::speech {
namespace {

using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using Mode = FakeSpeechOptions::Mode;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

Steady::time_point in(Duration limit) { return Steady::now() + limit; }

// The loudness of a 16-bit PCM WAV as the root mean square of its samples (0..32767).
double rms(const std::string& wav) {
  const std::size_t start = 44;
  if (wav.size() <= start + 2) return 0;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t at = start; at + 1 < wav.size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) |
                                                  static_cast<unsigned char>(wav[at + 1]) << 8);
    sum += double(sample) * sample;
    ++count;
  }
  return std::sqrt(sum / double(count));
}

// What espeak-ng makes of a text in our voice, as phonemes.
std::string phonemes(LocalVoice& voice, const std::string& text) {
  platform::FilterRun run;
  run.program = "espeak-ng";
  run.arguments = {"-q", "-x", "-b", "1", "-v", voice.voiceName()};
  run.input = text;
  run.deadline = in(seconds(10));
  Result<std::string> out = platform::runFilter(run);
  return out ? out.value() : "(" + out.error().message + ")";
}

TEST(LocalVoice, ReadsAChineseSentenceAsChineseAtAPlausibleLength) {
  LocalVoice voice;
  ASSERT_TRUE(voice.available()) << voice.available().error().message;
  const std::string sentence = "欢迎来到直播间，谢谢你的礼物";
  const std::string read = phonemes(voice, sentence);
  EXPECT_EQ(read.find("(en)"), std::string::npos) << voice.voiceName() << " reads it as English: " << read;

  Result<std::string> wav = voice.speak(sentence, {}, in(seconds(20)));
  ASSERT_TRUE(wav) << wav.error().message;
  ASSERT_TRUE(isWav(wav.value()));
  const std::optional<Duration> length = wavLength(wav.value());
  ASSERT_TRUE(length);
  // 13 characters and a pause: about a fifth of a second each, give or take.
  const double perCharacter = std::chrono::duration<double>(*length).count() / 13;
  EXPECT_GT(perCharacter, 0.08) << "length " << perCharacter * 13 << " s";
  EXPECT_LT(perCharacter, 0.8) << "length " << perCharacter * 13 << " s";
  EXPECT_GT(rms(wav.value()), 300.0) << "silence";
  // The streamer's prosody reaches it: twice the speed is a shorter clip.
  Result<std::string> faster = voice.speak(sentence, tts::Prosody{100, 0, 0}, in(seconds(20)));
  ASSERT_TRUE(faster);
  EXPECT_LT(*wavLength(faster.value()), *length);
}

TEST(LocalVoice, RecordsHowItReadsCharactersWithSeveralReadings) {
  // Nobody here can mend espeak-ng's dictionary: the readings are recorded, not judged.
  LocalVoice voice;
  ASSERT_TRUE(voice.available());
  for (const char* word : {"银行", "行长", "长大"}) {
    const std::string read = phonemes(voice, word);
    std::cout << "[ reading  ] " << voice.voiceName() << " " << word << " -> " << read;
    ::testing::Test::RecordProperty(word, read);
    EXPECT_FALSE(read.empty());
  }
}

TEST(LocalVoice, OddInputGetsAnAnswerOrAClearError) {
  LocalVoice voice;
  ASSERT_TRUE(voice.available());
  const std::filesystem::path here = std::filesystem::current_path();
  std::string long500;
  for (int i = 0; i < 50; ++i) long500 += "这是一条很长的评论。";
  struct Case {
    const char* name;
    std::string text;
    bool spoken;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"only spaces and a newline", "  \n\t ", false},
      {"emoji only", "😀😀🎉", true},
      {"500 characters", long500, true},
      {"Chinese and English", "谢谢 Tom 的 rocket，good night", true},
      {"what would be options on a command line", "-w out.wav --stdout -f /etc/passwd", true},
      {"markup", "<speak><audio src=\"x\"/></speak>", true},
  };
  for (const Case& odd : cases) {
    SCOPED_TRACE(odd.name);
    Result<std::string> wav = voice.speak(odd.text, {}, in(seconds(60)));
    if (odd.spoken) {
      ASSERT_TRUE(wav) << wav.error().message;
      EXPECT_TRUE(isWav(wav.value()));
    } else {
      ASSERT_FALSE(wav);
      EXPECT_EQ(wav.error().kind, ErrorKind::Invalid);
    }
  }
  // The text stayed text: espeak-ng wrote no file of its own.
  EXPECT_FALSE(std::filesystem::exists(here / "out.wav"));
}

TEST(LocalVoice, GivesUpByItsDeadlineOrWhenStopped) {
  LocalVoice voice;
  ASSERT_TRUE(voice.available());
  std::string longText;
  for (int i = 0; i < 400; ++i) longText += "这是一条很长的评论。";
  Result<std::string> late = voice.speak(longText, {}, in(milliseconds(50)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout) << late.error().message;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  Result<std::string> stopped = voice.speak(longText, {}, in(seconds(60)), stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled) << stopped.error().message;
}

TEST(LocalVoice, WithoutTheProgramItSaysItIsNotInstalled) {
  LocalVoice voice(LocalVoiceOptions{"espeak-ng-that-is-not-there"});
  Status available = voice.available();
  ASSERT_FALSE(available);
  EXPECT_EQ(available.error().message.rfind("本地语音未安装", 0), 0u) << available.error().message;
  Result<std::string> wav = voice.speak("你好", {}, in(seconds(5)));
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().message, available.error().message);
  EXPECT_TRUE(voice.voiceName().empty());
}

class Collecting : public ClipSink {
 public:
  void deliver(const Clip& clip) override {
    std::lock_guard lock(mutex);
    clips.push_back(Delivered{clip, Steady::now()});
    changed.notify_all();
  }
  struct Delivered {
    Clip clip;
    Steady::time_point at;
  };
  std::optional<Delivered> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, seconds(30), [&] { return clips.size() >= count; })) return std::nullopt;
    return clips[count - 1];
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivered> clips;
};

Utterance chat(std::string text) {
  Utterance utterance;
  utterance.kind = UtteranceKind::Chat;
  utterance.text = std::move(text);
  utterance.voice = "zh-CN-XiaoxiaoNeural";
  utterance.source = 1;
  return utterance;
}

TEST(SpeechFallbackWithTheService, EachFailureIsSpokenLocallyAtOnceAndTheOnlineVoiceReturns) {
  struct Case {
    const char* name;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"connections refused", Mode::RefuseConnections},
      {"403 after the clock retry", Mode::Forbidden},
      {"a service that hangs", Mode::Silent},
      {"dropped mid-audio", Mode::DropMidAudio},
      {"a turn without audio", Mode::NoAudio},
  };
  log::Capture capture;
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.name);
    tts::resetClockSkewForTesting();
    tts::resetAcceptedTokenSchemeForTesting();
    FakeSpeechOptions options;
    options.mode = failure.mode;
    FakeSpeechService fake(options);

    std::mutex stateMutex;
    std::vector<std::pair<SpeechState, Steady::time_point>> states;
    auto clock = std::make_shared<ManualClock>();
    SpeechFallbackOptions fallbackOptions;
    fallbackOptions.online = serviceSynthesizer(tts::SpeechSettings{fake.url(), kSpeechClientToken, fake.caFile()});
    fallbackOptions.local = localVoiceSynthesizer(std::make_shared<LocalVoice>());
    fallbackOptions.clock = clock;
    fallbackOptions.changed = [&](const SpeechState& now) {
      std::lock_guard lock(stateMutex);
      states.emplace_back(now, Steady::now());
    };
    auto sink = std::make_shared<Collecting>();
    SpeechQueueOptions queueOptions;
    // Shorter than the wait for a hanging service's first audio: a reply on its way to the local
    // voice is not dropped for its age.
    queueOptions.policy.maxAge = milliseconds(500);
    queueOptions.synthesize = synthesizerOf(std::make_shared<SpeechFallback>(std::move(fallbackOptions)));
    queueOptions.sink = sink;
    SpeechQueue queue(std::move(queueOptions));

    queue.add(chat("谢谢大家"));
    std::optional<Collecting::Delivered> local = sink->waitFor(1);
    ASSERT_TRUE(local) << "nothing spoken";
    EXPECT_TRUE(isWav(*local->clip.audio)) << "not the local voice";
    EXPECT_EQ(local->clip.text, "谢谢大家");
    EXPECT_GT(local->clip.length, milliseconds(300));
    {
      std::lock_guard lock(stateMutex);
      ASSERT_EQ(states.size(), 1u);
      EXPECT_FALSE(states[0].first.online);
      EXPECT_FALSE(states[0].first.reason.empty());
      // Announced within a second of the failure being known.
      EXPECT_LT(local->at - states[0].second, seconds(1));
    }

    // The service recovers; after the first wait the next reply finds it.
    fake.setMode(Mode::Normal);
    clock->advance(seconds(30));
    queue.add(chat("欢迎回来"));
    std::optional<Collecting::Delivered> online = sink->waitFor(2);
    ASSERT_TRUE(online);
    EXPECT_FALSE(isWav(*online->clip.audio));
    EXPECT_EQ(*online->clip.audio, testing::speechClip());
    std::lock_guard lock(stateMutex);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].first, SpeechState{});
  }
}

}  // namespace
}  // namespace ovantra::speech
