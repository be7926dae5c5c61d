// The stand-alone fake-speech program keeps its output contract: the URL and the CA file on
// the first two lines, then it serves (speech and the voice list) until SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_speech.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/speech_client.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"
#include "tts/voice_list.hpp"

namespace ovantra::tts {
namespace {

// The program on its own process, with `arguments`, and the two lines it printed.
class FakeSpeechProcess {
 public:
  explicit FakeSpeechProcess(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    std::vector<char*> argv = {const_cast<char*>(FAKE_SPEECH_PROGRAM)};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      ::execv(FAKE_SPEECH_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = ::fdopen(pipeFds[0], "r");
    char line[512];
    if (out && std::fgets(line, sizeof line, out)) urlLine = line;
    if (out && std::fgets(line, sizeof line, out)) caLine = line;
  }
  // Stops it with SIGTERM; its exit status.
  int stop() {
    if (child <= 0) return -1;
    ::kill(child, SIGTERM);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) status = -1;
    child = -1;
    return status;
  }
  ~FakeSpeechProcess() {
    stop();
    if (out) std::fclose(out);
  }
  std::string url() const { return urlLine.substr(4, urlLine.size() - 5); }
  std::string ca() const { return caLine.substr(3, caLine.size() - 4); }

  pid_t child = -1;
  FILE* out = nullptr;
  std::string urlLine;
  std::string caLine;
};

TEST(FakeSpeechProgram, PrintsItsAddressAndServes) {
  resetClockSkewForTesting();
  FakeSpeechProcess program({});
  ASSERT_GT(program.child, 0);
  const std::string& url = program.urlLine;
  ASSERT_EQ(url.rfind("url wss://127.0.0.1:", 0), 0u) << url;
  const std::string path = "/consumer/speech/synthesize/readaloud/edge/v1\n";
  ASSERT_EQ(url.substr(url.size() - path.size()), path) << url;
  ASSERT_EQ(program.caLine.rfind("ca /", 0), 0u) << program.caLine;

  SpeechClientOptions speech;
  speech.url = program.url();
  speech.extraCaFile = program.ca();
  SpeechClient client(speech);
  Result<std::string> audio = client.requestAudio(ssmlDocument("hello", "zh-CN-YunyangNeural"), kOutputFormat);
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio.value(), testing::speechClip());

  VoiceListOptions voices;
  voices.speechUrl = program.url();
  voices.extraCaFile = program.ca();
  Result<std::string> list = fetchVoiceList(voices);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list.value(), testing::fakeVoiceListJson());

  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FakeSpeechProgram, AFailingVoiceListOnRequest) {
  resetClockSkewForTesting();
  FakeSpeechProcess program({"--voice-list", "fail"});
  ASSERT_EQ(program.urlLine.rfind("url wss://127.0.0.1:", 0), 0u) << program.urlLine;
  VoiceListOptions voices;
  voices.speechUrl = program.url();
  voices.extraCaFile = program.ca();
  Result<std::string> list = fetchVoiceList(voices);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "HTTP 500");
}

}  // namespace
}  // namespace ovantra::tts
