// The local voice on Windows (SAPI). Under Wine, which has SAPI's COM objects but no voice, the
// cases check that every call answers an error at once; on a Windows with a voice installed, the
// cases that need one check the clips instead (and the no-voice ones skip).

#include <windows.h>
// After windows.h, which objbase.h needs.
#include <gtest/gtest.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "speech/local_voice.hpp"
#include "speech/wav.hpp"

namespace ovantra::speech {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kAnswerLimit{30};

// What f answers, or the program ends with a failure when it has not answered within `limit`: a
// call that hangs is this test's failure, not its timeout.
template <typename F>
auto within(std::chrono::seconds limit, F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the local voice gave no answer within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return answer.get();
}

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20s; }

Result<std::string> speakWithin(LocalVoice& voice, const std::string& text, std::stop_token stop = {},
                                std::chrono::steady_clock::time_point deadline = soon()) {
  return within(kAnswerLimit, [&voice, text, stop, deadline] { return voice.speak(text, {}, deadline, stop); });
}

std::string fiveHundredCharacters() {
  const std::string sentence = "主播今天的歌真好听，";  // 10 characters
  std::string text;
  for (int i = 0; i < 50; ++i) text += sentence;
  return text;
}

const std::string kMarkup = "-w out.wav <pitch absmiddle=\"5\"/>";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(LocalVoiceWindows, AvailableAnswersAtOnceAndSaysWhyNot) {
  LocalVoice voice;
  const auto t0 = std::chrono::steady_clock::now();
  const Status ready = within(kAnswerLimit, [&voice] { return voice.available(); });
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf("available(): %s (%lld ms)\n",
              ready ? ("yes, " + voice.voiceName()).c_str() : ready.error().message.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 10s);
  if (ready) {
    EXPECT_FALSE(voice.voiceName().empty());
    return;
  }
  EXPECT_TRUE(startsWith(ready.error().message, "本地语音未安装 (")) << ready.error().message;
  EXPECT_EQ(ready.error().message.back(), ')') << ready.error().message;
  EXPECT_EQ(ready.error().kind, ErrorKind::Invalid);
  EXPECT_EQ(voice.voiceName(), "");
}

TEST(LocalVoiceWindows, AvailableIsFoundOutOnceAndTheSameFromEveryThread) {
  LocalVoice voice;
  std::vector<std::future<Status>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(std::async(std::launch::async, [&voice] { return voice.available(); }));
  std::vector<Status> seen;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kAnswerLimit), std::future_status::ready);
    seen.push_back(answer.get());
  }
  for (const Status& status : seen) {
    EXPECT_EQ(status.ok(), seen.front().ok());
    EXPECT_EQ(status.error().message, seen.front().error().message);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Status again = voice.available();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);  // remembered, not looked up again
  EXPECT_EQ(again.ok(), seen.front().ok());
}

TEST(LocalVoiceWindows, TextWithNothingToSayIsInvalid) {
  LocalVoice voice;
  for (const std::string text : {"", "   ", "\n\t\r ", "\xE3\x80\x80\xE3\x80\x80"}) {  // the last: ideographic spaces
    Result<std::string> clip = speakWithin(voice, text);
    ASSERT_FALSE(clip) << "text \"" << text << "\"";
    EXPECT_EQ(clip.error().kind, ErrorKind::Invalid) << clip.error().message;
    EXPECT_EQ(clip.error().message, "没有可读的文字");
  }
}

TEST(LocalVoiceWindows, WithoutAVoiceEverySpeakAnswersTheSameErrorAtOnce) {
  LocalVoice voice;
  const Status ready = voice.available();
  if (ready) GTEST_SKIP() << "this machine has a voice: " << voice.voiceName();
  for (const std::string& text : {std::string("你好，欢迎来到直播间"), fiveHundredCharacters(), kMarkup}) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<std::string> clip = speakWithin(voice, text);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(clip) << "a clip of " << clip.value().size() << " bytes";
    EXPECT_EQ(clip.error().message, ready.error().message);
    EXPECT_EQ(clip.error().kind, ready.error().kind);
  }
}

// What a thread that lives in a single-threaded apartment has before a call, it has after it;
// and a thread without COM is left without it (a CoInitializeEx of another kind would fail with
// RPC_E_CHANGED_MODE otherwise).
TEST(LocalVoiceWindows, LeavesTheCallingThreadsComAsItFoundIt) {
  HRESULT single = E_FAIL;
  HRESULT afterSingle = E_FAIL;
  HRESULT afterNone = E_FAIL;
  std::thread([&] {
    single = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    LocalVoice voice;
    (void)voice.available();
    (void)voice.speak("你好", {}, soon());
    afterSingle = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE: still initialised so
    if (SUCCEEDED(afterSingle)) CoUninitialize();
    if (SUCCEEDED(single)) CoUninitialize();
  }).join();
  std::thread([&] {
    LocalVoice voice;
    (void)voice.available();
    (void)voice.speak("你好", {}, soon());
    afterNone = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_OK: the call's MTA is gone
    if (SUCCEEDED(afterNone)) CoUninitialize();
  }).join();
  ASSERT_EQ(single, S_OK);
  EXPECT_EQ(afterSingle, S_FALSE);
  EXPECT_EQ(afterNone, S_OK);
}

TEST(LocalVoiceWindows, WithAVoiceSpeaksAWavClip) {
  LocalVoice voice;
  if (!voice.available()) GTEST_SKIP() << voice.available().error().message;
  Result<std::string> clip = speakWithin(voice, "你好");
  ASSERT_TRUE(clip) << clip.error().message;
  ASSERT_TRUE(isWav(clip.value()));
  const std::optional<Duration> length = wavLength(clip.value());
  ASSERT_TRUE(length);
  EXPECT_GT(*length, 200ms);
  EXPECT_LT(*length, 5s);
}

TEST(LocalVoiceWindows, WithAVoiceMarkupIsReadAsText) {
  LocalVoice voice;
  if (!voice.available()) GTEST_SKIP() << voice.available().error().message;
  Result<std::string> clip = speakWithin(voice, kMarkup);
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_TRUE(isWav(clip.value()));
  // Read aloud, "-w out.wav pitch absmiddle 5" takes a while; as markup it would be silence.
  const std::optional<Duration> length = wavLength(clip.value());
  ASSERT_TRUE(length);
  EXPECT_GT(*length, 500ms);
}

TEST(LocalVoiceWindows, WithAVoiceAStopOrTheDeadlineEndsTheClip) {
  LocalVoice voice;
  if (!voice.available()) GTEST_SKIP() << voice.available().error().message;
  std::stop_source stopped;
  stopped.request_stop();
  Result<std::string> cancelled = speakWithin(voice, "你好", stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

  Result<std::string> late = speakWithin(voice, fiveHundredCharacters(), {}, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);

  std::stop_source source;
  std::thread stopper([&source] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Result<std::string> midway = speakWithin(voice, fiveHundredCharacters(), source.get_token());
  stopper.join();
  ASSERT_FALSE(midway);
  EXPECT_EQ(midway.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace ovantra::speech
