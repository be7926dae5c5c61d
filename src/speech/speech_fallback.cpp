#include "speech/speech_fallback.hpp"

#include <utility>

#include "log/log.hpp"

namespace ovantra::speech {

Duration retryDelay(int failures) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  switch (failures) {
    case 1:
      return seconds(30);
    case 2:
      return minutes(1);
    case 3:
      return minutes(2);
    default:
      return minutes(5);
  }
}

SpeechFallback::SpeechFallback(SpeechFallbackOptions options)
    : options(std::move(options)), enabled(this->options.enabled) {}

void SpeechFallback::setEnabled(bool on) {
  {
    std::lock_guard lock(mutex);
    if (enabled == on) return;
    enabled = on;
    if (on) return;
    // Off: the online service alone speaks again, from the next utterance on.
    failures = 0;
    current = SpeechState{};
  }
  publish();
}

SpeechState SpeechFallback::state() const {
  std::lock_guard lock(mutex);
  return current;
}

void SpeechFallback::publish() {
  // The state is read inside the publishing lock, so a late caller never tells an older state
  // over a newer one.
  std::lock_guard publishing(publishMutex);
  const SpeechState now = state();
  if (now == published) return;
  published = now;
  log::line(now.online ? "speech: the online voice speaks again" : "speech: local voice, " + now.reason);
  if (options.changed) options.changed(now);
}

void SpeechFallback::wentOffline(const Error& failure, SteadyTime now) {
  {
    std::lock_guard lock(mutex);
    ++failures;
    retryAt = now + retryDelay(failures);
    current = SpeechState{false, failure.message};
  }
  publish();
}

Result<std::string> SpeechFallback::synthesize(const SynthesisRequest& request) {
  const auto speakLocally = [&]() -> Result<std::string> {
    if (!options.local) return Error{"本地语音不可用"};
    return options.local(request);
  };
  if (request.voice == kLocalVoiceName) return speakLocally();

  const SteadyTime now = options.clock->now();
  bool useOnline = true;
  bool fallback = false;
  {
    std::lock_guard lock(mutex);
    fallback = enabled;
  }
  // Without a local voice there is nothing to fall back on: 30 s of silence would be worse than
  // asking the service again for each utterance.
  if (fallback && options.localReady && !options.localReady()) fallback = false;
  {
    std::lock_guard lock(mutex);
    useOnline = !fallback || current.online || now >= retryAt;
  }
  if (!fallback) {
    if (!options.online) return Error{"speech service: no synthesizer"};
    return options.online(request);
  }
  if (useOnline) {
    SynthesisRequest online = request;
    online.firstAudioBy = std::chrono::steady_clock::now() + options.firstAudioWait;
    Result<std::string> audio = options.online ? options.online(online) : Result<std::string>(Error{"no synthesizer"});
    if (request.stop.stop_requested()) return audio;
    if (audio && !audio.value().empty()) {
      {
        std::lock_guard lock(mutex);
        failures = 0;
        current = SpeechState{};
      }
      publish();
      return audio;
    }
    const Error failure = audio ? Error{"在线语音没有返回音频"} : audio.error();
    // Printed like every speech failure, so that the console tells what happened to the service.
    log::console(failure.message);
    wentOffline(failure, options.clock->now());
  }
  Result<std::string> local = speakLocally();
  if (!local && !request.stop.stop_requested()) {
    Error failed = local.error();
    failed.message = "在线语音不可用，本地语音也失败: " + failed.message;
    return failed;
  }
  return local;
}

Synthesizer localVoiceSynthesizer(std::shared_ptr<LocalVoice> voice) {
  return [voice = std::move(voice)](const SynthesisRequest& request) {
    return voice->speak(request.text, request.prosody, request.deadline, request.stop);
  };
}

Synthesizer synthesizerOf(std::shared_ptr<SpeechFallback> fallback) {
  return [fallback = std::move(fallback)](const SynthesisRequest& request) { return fallback->synthesize(request); };
}

}  // namespace ovantra::speech
