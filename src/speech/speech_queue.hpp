#pragma once
// The speech queue: utterances in, clips out. Callers add replies and notices from any thread
// and never wait for speech (a notice can be waited for, with a time limit of the caller's).
// One worker thread takes them in the backlog's order (see backlog.hpp), has each synthesized,
// gives each an id and hands the clip to the sink. While a control page plays the clips, the
// worker keeps at most a few clips ahead of what has been played; notices are never held back.
//
// Threads: every public call is safe from any thread. The sink's deliver() runs on the worker
// thread, one clip at a time; queueChanged() may run on any thread, one call at a time, always
// with the newest state. deliver() may call back into the queue; queueChanged() must not.
// stop() (and the destructor) cancel the synthesis under way and wait for the worker to end.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "speech/backlog.hpp"
#include "base/clock.hpp"
#include "speech/utterance.hpp"

namespace ovantra::speech {

// Clips are numbered from 1 in the order they are made.
using ClipId = std::uint64_t;

struct Clip {
  ClipId id = 0;
  UtteranceKind kind = UtteranceKind::Chat;
  std::string text;
  SourceId source = 0;
  std::shared_ptr<const std::string> audio;  // as the service sent it (WebM/Opus)
  Duration length{};                         // its playing time (see clip_length.hpp)
  std::uint64_t feedId = 0;                  // the utterance's feed row, if any
};

struct QueueState {
  std::size_t pending = 0;          // utterances waiting (combos held included)
  std::optional<ClipId> playingId;  // the clip the page reported playing, if any
  bool operator==(const QueueState&) const = default;
};

class ClipSink {
 public:
  virtual ~ClipSink() = default;
  // Stores and announces a clip. Returns once it is stored: a notice counts as done then.
  virtual void deliver(const Clip& clip) = 0;
  virtual void queueChanged(const QueueState& state) { (void)state; }
  // Replies with a feed row that will never be spoken, and why. Any thread, outside the lock.
  virtual void repliesDropped(const std::vector<DroppedReply>& dropped) { (void)dropped; }
};

struct SynthesisRequest {
  std::string text;
  std::string voice;
  tts::Prosody prosody;
  // By the system's steady clock: the synthesizer gives up by then.
  std::chrono::steady_clock::time_point deadline;
  // Requested when the queue stops: the synthesizer gives up at once.
  std::stop_token stop;
  // An online synthesizer whose first audio has not come by then gives up (see speech_fallback.hpp);
  // max: only the deadline counts.
  std::chrono::steady_clock::time_point firstAudioBy = std::chrono::steady_clock::time_point::max();
};

// Turns text into audio, or says why not (the error's text is printed as it is).
using Synthesizer = std::function<Result<std::string>(const SynthesisRequest&)>;

struct SpeechQueueOptions {
  QueuePolicy policy;
  Synthesizer synthesize;
  std::shared_ptr<ClipSink> sink;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
};

class SpeechQueue {
 public:
  explicit SpeechQueue(SpeechQueueOptions options);
  ~SpeechQueue();
  SpeechQueue(const SpeechQueue&) = delete;
  SpeechQueue& operator=(const SpeechQueue&) = delete;

  // Ends the queue for good, whoever else still holds it: the synthesis under way is cancelled,
  // the worker is waited for, and the synthesizer (with whatever connections it keeps) is let
  // go on the calling thread. Later calls add nothing; waiting notices are answered false.
  // Idempotent; not from the sink's deliver().
  void stop();

  // Queues a reply (a Notice is queued as by addNotice). An empty text is not queued.
  void add(Utterance reply);

  // Queues a notice ahead of every reply. The result becomes true once the notice's clip has
  // been delivered, false when it could not be synthesized or the queue stopped first.
  std::shared_future<bool> addNotice(std::string text, std::string voice);

  // Drops the waiting replies of `source`, and every reply it adds later.
  void closeSource(SourceId source);

  // Drops every waiting reply; notices stay.
  void clearQueue();

  // How old a chat, like or entry reply may get before its turn (see QueuePolicy::maxAge).
  void setMaxAge(Duration maxAge);

  // How the voice speaks from now on, for every utterance that names no prosody of its own
  // (also for those already waiting).
  void setProsody(tts::Prosody prosody);
  tts::Prosody prosody() const;

  // The page stopped the clip it was playing (or the next one due) to go on: it counts as
  // played. Returns its id, if there was one.
  std::optional<ClipId> skipCurrent();

  // Reports of the control page: a clip started or ended (or failed to play).
  void playbackStarted(ClipId id);
  void playbackEnded(ClipId id);

  // Whether a control page is listening (and so plays the clips and reports on them).
  void setPageSubscribed(bool subscribed);

  QueueState state() const;

  // Tests only: waits until the worker has seen every call so far and waits for the next one
  // (or for the time of its next duty). False when that took longer than `limit`.
  bool waitUntilIdleForTesting(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Unplayed {
    ClipId id = 0;
    SteadyTime deliveredAt;
    Duration length{};
    std::optional<SteadyTime> startedAt;
  };

  void run();
  void wake();
  void pokeLocked();
  // The backlog's journal lines go to the log, and its dropped replies to the sink, outside the
  // lock.
  void write(const Journal& journal);
  void publishState();
  QueueState stateLocked() const;
  bool repliesAllowedLocked() const;
  SteadyTime playedByLocked(const Unplayed& clip) const;
  // Counts the clips as played whose time has come; true when there were any.
  bool expirePlaybackLocked(SteadyTime now);
  void markPlayedLocked(ClipId upTo, SteadyTime now);

  SpeechQueueOptions options;

  mutable std::mutex mutex;         // guards everything below
  std::condition_variable changed;  // the worker waits on it
  std::condition_variable idle;     // waitUntilIdleForTesting waits on it
  bool stopping = false;
  std::stop_source cancelSynthesis;  // requested by stop()
  bool poked = true;  // a call came that the worker has not looked at yet
  bool workerWaiting = false;
  Backlog backlog;
  // One per notice in the backlog, in the same order (notices leave it in order, never dropped).
  std::deque<std::promise<bool>> noticePromises;
  ClipId nextClip = 1;
  bool pageSubscribed = false;
  std::deque<Unplayed> unplayed;  // delivered clips the page has not played yet, in order
  SteadyTime lastPlayedAt{};
  std::optional<ClipId> playing;
  tts::Prosody currentProsody;

  std::mutex publishMutex;  // one queueChanged() at a time
  std::optional<QueueState> published;

  std::mutex stopMutex;  // one stop() at a time, so that the worker is joined once
  std::thread worker;   // last: starts once everything else is ready
};

}  // namespace ovantra::speech
