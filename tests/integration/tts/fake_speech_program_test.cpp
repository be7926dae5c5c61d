// The stand-alone fake-speech program keeps its output contract: the URL and the CA file on
// the first two lines, then it serves until SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fake_speech.hpp"
#include "log/log.hpp"
#include "scratch_dir.hpp"
#include "test_support.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/tts.hpp"

namespace ovantra::tts {
namespace {

TEST(FakeSpeechProgram, PrintsItsAddressAndServes) {
  resetClockSkewForTesting();
  testing::ScratchDirectory scratch;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl(FAKE_SPEECH_PROGRAM, FAKE_SPEECH_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  FILE* out = ::fdopen(pipeFds[0], "r");
  char line[512];
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  std::string url = line;
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  std::string ca = line;
  ASSERT_EQ(url.rfind("url wss://127.0.0.1:", 0), 0u) << url;
  const std::string path = "/consumer/speech/synthesize/readaloud/edge/v1\n";
  ASSERT_EQ(url.substr(url.size() - path.size()), path) << url;
  ASSERT_EQ(ca.rfind("ca /", 0), 0u) << ca;

  SpeechSettings settings;
  settings.url = url.substr(4, url.size() - 5);
  settings.extraCaFile = ca.substr(3, ca.size() - 4);
  log::Capture capture;
  ReadMsg("hello", "zh-CN-YunyangNeural", settings);
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(testing::readFile(kAudioFileName), testing::speechClip());

  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(out);
}

}  // namespace
}  // namespace ovantra::tts
