#include "speech/local_voice.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <regex>

#include "platform/filter_program.hpp"
#include "speech/wav.hpp"

namespace ovantra::speech {
namespace {

// espeak-ng's own defaults, which the streamer's prosody moves from.
constexpr int kDefaultWordsPerMinute = 175;
constexpr int kDefaultPitch = 50;       // 0..99
constexpr int kDefaultAmplitude = 100;  // 0..200

// How long finding out the version may take; espeak-ng answers at once.
constexpr std::chrono::seconds kVersionLimit{5};

struct Version {
  int major = 0;
  int minor = 0;
};

std::optional<Version> versionIn(const std::string& text) {
  // "eSpeak NG text-to-speech: 1.51  Data at: …"
  static const std::regex pattern(R"(text-to-speech:\s*(\d+)\.(\d+))");
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return Version{std::stoi(match[1].str()), std::stoi(match[2].str())};
}

// 1.52 reads Chinese characters with the cmn voice; before it, cmn reads each character as an
// English pinyin spelling with its tone digit, and the pinyin voice is the one whose syllables
// come out right (it misreads some characters with several readings).
std::string voiceFor(const Version& version) {
  const bool readsHanzi = version.major > 1 || (version.major == 1 && version.minor >= 52);
  return readsHanzi ? "cmn" : "cmn-latn-pinyin";
}

bool hasSomethingToSay(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c) && !std::iscntrl(c); });
}

}  // namespace

struct LocalVoice::System {
  std::mutex mutex;  // guards the two below
  std::optional<Status> found;
  std::string voice;
};

LocalVoice::LocalVoice(LocalVoiceOptions options) : options(std::move(options)), system(std::make_unique<System>()) {}

LocalVoice::~LocalVoice() = default;

Status LocalVoice::available() {
  std::lock_guard lock(system->mutex);
  if (system->found) return *system->found;
  platform::FilterRun run;
  run.program = options.program;
  run.arguments = {"--version"};
  run.deadline = std::chrono::steady_clock::now() + kVersionLimit;
  Result<std::string> answer = platform::runFilter(run);
  if (!answer) {
    system->found = answer.error().kind == ErrorKind::Invalid
                        ? Error{"本地语音未安装 (需要 espeak-ng)", 0, ErrorKind::Invalid}
                        : Error{"本地语音不可用 (" + answer.error().message + ")"};
  } else if (std::optional<Version> version = versionIn(answer.value())) {
    system->voice = voiceFor(*version);
    system->found = Status{};
  } else {
    system->found = Error{"本地语音不可用 (espeak-ng 的版本不明)"};
  }
  return *system->found;
}

std::string LocalVoice::voiceName() {
  if (!available()) return {};
  std::lock_guard lock(system->mutex);
  return system->voice;
}

Result<std::string> LocalVoice::speak(const std::string& text, const tts::Prosody& prosody,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (Status ready = available(); !ready) return ready.error();
  if (!hasSomethingToSay(text)) return Error{"没有可读的文字", 0, ErrorKind::Invalid};
  const int speed = std::clamp(kDefaultWordsPerMinute * (100 + prosody.ratePercent) / 100, 80, 450);
  const int pitch = std::clamp(kDefaultPitch + prosody.pitchHertz, 0, 99);
  const int amplitude = std::clamp(kDefaultAmplitude * (100 + prosody.volumePercent) / 100, 0, 200);
  platform::FilterRun run;
  run.program = options.program;
  // -b 1: the input is UTF-8. No -m: markup in a viewer's text is read as text.
  run.arguments = {"--stdout", "-b", "1", "-v", voiceName(), "-s", std::to_string(speed),
                   "-p", std::to_string(pitch), "-a", std::to_string(amplitude)};
  run.input = text;
  run.deadline = deadline;
  run.stop = std::move(stop);
  Result<std::string> wav = platform::runFilter(run);
  if (!wav) {
    Error failed = wav.error();
    failed.message = "本地语音: " + failed.message;
    return failed;
  }
  // Written to a pipe, the header carries placeholder sizes, which players take at their word.
  std::optional<std::string> sized = wavWithSizes(std::move(wav).value());
  if (!sized) return Error{"本地语音: espeak-ng 的输出不是 WAV"};
  return std::move(*sized);
}

}  // namespace ovantra::speech
