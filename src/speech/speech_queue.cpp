#include "speech/speech_queue.hpp"

#include <algorithm>
#include <exception>

#include "log/log.hpp"
#include "speech/clip_length.hpp"

namespace ovantra::speech {

SpeechQueue::SpeechQueue(SpeechQueueOptions options) : options(std::move(options)), backlog(this->options.policy) {
  this->options.clock->setListener([this] { wake(); });
  worker = std::thread([this] { run(); });
}

SpeechQueue::~SpeechQueue() { stop(); }

void SpeechQueue::stop() {
  std::lock_guard oneAtATime(stopMutex);
  if (!worker.joinable()) return;
  std::deque<std::promise<bool>> unsaid;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    pokeLocked();
  }
  cancelSynthesis.request_stop();
  worker.join();
  options.clock->setListener({});
  {
    std::lock_guard lock(mutex);
    unsaid.swap(noticePromises);
  }
  // Whoever still waits for a notice learns that it was not said.
  for (std::promise<bool>& notice : unsaid) notice.set_value(false);
  // The synthesizer may keep a connection opened ahead, and a helper thread opening it: both end
  // here, not on whichever thread happens to let the queue go last.
  options.synthesize = nullptr;
}

void SpeechQueue::wake() {
  // Under the lock, so that the worker is either before its check or already waiting.
  std::lock_guard lock(mutex);
  pokeLocked();
}

void SpeechQueue::pokeLocked() {
  poked = true;
  changed.notify_all();
}

bool SpeechQueue::waitUntilIdleForTesting(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return idle.wait_for(lock, limit, [&] { return workerWaiting && !poked; });
}

void SpeechQueue::write(const Journal& journal) {
  for (const std::string& line : journal) log::line(line);
  if (journal.dropped.empty() || !options.sink) return;
  try {
    options.sink->repliesDropped(journal.dropped);
  } catch (const std::exception& failure) {
    log::line(std::string("speech: dropped replies not reported: ") + failure.what());
  }
}

void SpeechQueue::add(Utterance reply) {
  if (reply.kind == UtteranceKind::Notice) {
    (void)addNotice(std::move(reply.text), std::move(reply.voice));
    return;
  }
  if (reply.text.empty()) return;
  Journal journal;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    backlog.add(std::move(reply), options.clock->now(), journal);
    pokeLocked();
  }
  write(journal);
  publishState();
}

std::shared_future<bool> SpeechQueue::addNotice(std::string text, std::string voice) {
  std::promise<bool> done;
  std::shared_future<bool> result = done.get_future().share();
  if (text.empty()) {
    done.set_value(true);  // nothing to say is said at once
    return result;
  }
  Journal journal;
  {
    std::lock_guard lock(mutex);
    if (stopping) {
      done.set_value(false);
      return result;
    }
    Utterance notice;
    notice.kind = UtteranceKind::Notice;
    notice.text = std::move(text);
    notice.voice = std::move(voice);
    backlog.add(std::move(notice), options.clock->now(), journal);
    noticePromises.push_back(std::move(done));
    pokeLocked();
  }
  write(journal);
  publishState();
  return result;
}

void SpeechQueue::closeSource(SourceId source) {
  Journal journal;
  {
    std::lock_guard lock(mutex);
    backlog.closeSource(source, journal);
    pokeLocked();
  }
  write(journal);
  publishState();
}

void SpeechQueue::clearQueue() {
  Journal journal;
  {
    std::lock_guard lock(mutex);
    backlog.clearReplies(journal);
    pokeLocked();
  }
  write(journal);
  publishState();
}

void SpeechQueue::setMaxAge(Duration maxAge) {
  {
    std::lock_guard lock(mutex);
    backlog.setMaxAge(maxAge);
    pokeLocked();
  }
}

void SpeechQueue::setProsody(tts::Prosody prosody) {
  std::lock_guard lock(mutex);
  currentProsody = prosody;
}

tts::Prosody SpeechQueue::prosody() const {
  std::lock_guard lock(mutex);
  return currentProsody;
}

std::optional<ClipId> SpeechQueue::skipCurrent() {
  std::optional<ClipId> skipped;
  {
    std::lock_guard lock(mutex);
    skipped = playing;
    if (!skipped && !unplayed.empty()) skipped = unplayed.front().id;
    if (skipped) markPlayedLocked(*skipped, options.clock->now());
    pokeLocked();
  }
  publishState();
  return skipped;
}

void SpeechQueue::playbackStarted(ClipId id) {
  {
    std::lock_guard lock(mutex);
    if (id == 0 || id >= nextClip) return;  // no clip of ours
    const SteadyTime now = options.clock->now();
    // The page plays in order: whatever came before has ended.
    if (id > 1) markPlayedLocked(id - 1, now);
    for (Unplayed& clip : unplayed)
      if (clip.id == id) clip.startedAt = now;
    playing = id;
    pokeLocked();
  }
  publishState();
}

void SpeechQueue::playbackEnded(ClipId id) {
  {
    std::lock_guard lock(mutex);
    if (id == 0 || id >= nextClip) return;
    markPlayedLocked(id, options.clock->now());
    pokeLocked();
  }
  publishState();
}

void SpeechQueue::setPageSubscribed(bool subscribed) {
  {
    std::lock_guard lock(mutex);
    if (pageSubscribed == subscribed) return;
    pageSubscribed = subscribed;
    // A page that comes plays only what is announced from now on; one that goes plays nothing.
    unplayed.clear();
    playing.reset();
    pokeLocked();
  }
  publishState();
}

QueueState SpeechQueue::state() const {
  std::lock_guard lock(mutex);
  return stateLocked();
}

QueueState SpeechQueue::stateLocked() const { return QueueState{backlog.waiting(), playing}; }

void SpeechQueue::publishState() {
  if (!options.sink) return;
  // The state is read again inside the publishing lock, so a late caller never publishes an
  // older state over a newer one.
  std::lock_guard publishing(publishMutex);
  QueueState now = state();
  if (published == now) return;
  published = now;
  options.sink->queueChanged(now);
}

void SpeechQueue::markPlayedLocked(ClipId upTo, SteadyTime now) {
  while (!unplayed.empty() && unplayed.front().id <= upTo) unplayed.pop_front();
  lastPlayedAt = now;
  if (playing && *playing <= upTo) playing.reset();
}

SteadyTime SpeechQueue::playedByLocked(const Unplayed& clip) const {
  // A page that plays in order starts a clip when it is there and the one before has played.
  const SteadyTime start = clip.startedAt ? *clip.startedAt : std::max(clip.deliveredAt, lastPlayedAt);
  return start + clip.length + options.policy.playbackGrace;
}

bool SpeechQueue::expirePlaybackLocked(SteadyTime now) {
  bool any = false;
  // A page that never reports (autoplay refused, an older page, another tool listening) must
  // not stall speech: a clip counts as played once its length and the grace have passed.
  while (!unplayed.empty() && now >= playedByLocked(unplayed.front())) {
    const Unplayed& clip = unplayed.front();
    lastPlayedAt = playedByLocked(clip);
    if (playing == clip.id) playing.reset();
    unplayed.pop_front();
    any = true;
  }
  return any;
}

bool SpeechQueue::repliesAllowedLocked() const {
  return !pageSubscribed || unplayed.size() < options.policy.aheadOfPlayback;
}

void SpeechQueue::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    poked = false;
    const SteadyTime now = options.clock->now();
    const bool playedOut = expirePlaybackLocked(now);
    Journal journal;
    std::optional<Utterance> next = backlog.takeNext(now, repliesAllowedLocked(), journal);
    if (!next) {
      // Nothing to do until a combo is due, a clip counts as played, or somebody calls.
      std::optional<SteadyTime> due = backlog.nextComboDue();
      if (!unplayed.empty() && backlog.hasReply() && !repliesAllowedLocked()) {
        const SteadyTime played = playedByLocked(unplayed.front());
        if (!due || played < *due) due = played;
      }
      if (!journal.empty() || playedOut) {
        lock.unlock();
        write(journal);
        publishState();
        lock.lock();
        continue;
      }
      workerWaiting = true;
      idle.notify_all();
      const SteadyTime wakeAt = due ? options.clock->wakeTimeFor(*due) : SteadyTime::max();
      if (wakeAt == SteadyTime::max()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, wakeAt);
      }
      workerWaiting = false;
      continue;
    }

    const bool isNotice = next->kind == UtteranceKind::Notice;
    std::optional<std::promise<bool>> notice;
    if (isNotice && !noticePromises.empty()) {
      notice.emplace(std::move(noticePromises.front()));
      noticePromises.pop_front();
    }
    SynthesisRequest request;
    request.text = next->text;
    request.voice = next->voice;
    request.prosody = next->prosody.value_or(currentProsody);
    request.deadline = std::chrono::steady_clock::now() + options.policy.synthesisDeadline;
    request.stop = cancelSynthesis.get_token();
    lock.unlock();
    write(journal);
    publishState();

    Result<std::string> audio = Error{"speech service: no synthesizer"};
    if (options.synthesize) {
      try {
        audio = options.synthesize(request);
      } catch (const std::exception& failure) {
        audio = Error{std::string("speech service: ") + failure.what()};
      }
    }
    bool delivered = false;
    if (!audio && request.stop.stop_requested()) {
      // Cancelled by stop(): nothing went wrong that is worth a line.
    } else if (!audio) {
      // Printed like every speech failure; the next utterance goes on.
      log::console(audio.error().message);
      Journal failed;
      failed.drop(*next, Fate::NotSynthesized);
      write(failed);
    } else {
      Clip clip;
      clip.kind = next->kind;
      clip.text = std::move(next->text);
      clip.source = next->source;
      clip.feedId = next->feedId;
      clip.length = clipLength(audio.value());
      clip.audio = std::make_shared<const std::string>(std::move(audio).value());
      lock.lock();
      clip.id = nextClip++;
      // Known before it is announced, so that a report of its playback is never early.
      if (pageSubscribed) unplayed.push_back(Unplayed{clip.id, options.clock->now(), clip.length, std::nullopt});
      lock.unlock();
      if (options.sink) {
        try {
          options.sink->deliver(clip);
          delivered = true;
        } catch (const std::exception& failure) {
          log::line(std::string("speech: clip ") + std::to_string(clip.id) + " not delivered: " + failure.what());
        }
      } else {
        delivered = true;
      }
    }
    if (notice) notice->set_value(delivered);
    lock.lock();
  }
}

}  // namespace ovantra::speech
