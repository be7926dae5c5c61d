#pragma once
// Speech that never goes silent: the online service speaks while it can; when it refuses, sends
// no audio within a few seconds of the request, drops the connection mid-audio or ends a turn
// without audio, the same utterance is spoken with the local voice (see local_voice.hpp) at once.
// From then on the local voice speaks, and the online service is tried again with the next
// utterance after 30 s, then after 1, 2 and 5 minutes, then every 5 minutes; its first success
// ends the fallback. The voice named kLocalVoiceName is always the local one.
//
// Threads: synthesize() belongs to the speech queue's worker (one call at a time); the rest is
// safe from any thread. `changed` runs on the thread that made the change (the worker, or the
// caller of setEnabled), one call at a time and always with the newest state, once per change.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "speech/local_voice.hpp"
#include "speech/speech_queue.hpp"

namespace ovantra::speech {

struct SpeechState {
  bool online = true;
  std::string reason;  // why the online service is not used; empty while it is
  bool operator==(const SpeechState&) const = default;
};

// The waits before the online service is tried again: the n-th failure in a row (from 1) waits
// this long.
Duration retryDelay(int failures);

struct SpeechFallbackOptions {
  Synthesizer online;
  Synthesizer local;  // see localVoiceSynthesizer
  // Whether the local voice can speak at all; empty: it can. Without one, a failure of the
  // online service is left as it is, and the next utterance tries the service again.
  std::function<bool()> localReady;
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  std::function<void(const SpeechState&)> changed;
  // An online turn with no audio by this long after its request counts as failed.
  Duration firstAudioWait = std::chrono::seconds(3);
  bool enabled = true;  // false: the online service alone, as without a fallback
};

class SpeechFallback {
 public:
  explicit SpeechFallback(SpeechFallbackOptions options);

  Result<std::string> synthesize(const SynthesisRequest& request);

  // Whether a failure of the online service goes to the local voice (the streamer's setting).
  // Turning it off ends a fallback under way.
  void setEnabled(bool enabled);
  SpeechState state() const;

 private:
  // What the online service's failure means now; the next try's time is set.
  void wentOffline(const Error& failure, SteadyTime now);
  // Tells `changed` of the current state, unless it was the last one told.
  void publish();

  SpeechFallbackOptions options;
  mutable std::mutex mutex;  // guards the four below
  SpeechState current;
  int failures = 0;         // in a row, since the online service last spoke
  SteadyTime retryAt{};     // while offline: the next utterance from then on tries it again
  bool enabled = true;

  std::mutex publishMutex;  // one `changed` at a time; guards `published`
  SpeechState published;
};

// The queue's synthesizer, speaking through `fallback`.
Synthesizer synthesizerOf(std::shared_ptr<SpeechFallback> fallback);

// `voice` speaking a request's text with its prosody, by its deadline.
Synthesizer localVoiceSynthesizer(std::shared_ptr<LocalVoice> voice);

}  // namespace ovantra::speech
