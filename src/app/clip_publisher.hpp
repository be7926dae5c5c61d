#pragma once
// Where a synthesized clip goes: it is kept in memory (the newest few) for the page to fetch by
// its id and announced to the page with "utterance" {id, kind, text, url}; then it is written as
// ./a.mp3 for anything that reads that file (the online service's clips only: a local voice's WAV
// is not), and each write of a.mp3 is followed by
// "message-change" ["a.mp3"]. Changes of the speech queue go to the page as "queue" {pending, playingId}.
//
// Threads: deliver() comes from the speech worker, queueChanged() from any thread, the context
// and the clips are read from page-call threads; all of it is safe at once.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/feed.hpp"
#include "app/page_events.hpp"
#include "speech/speech_queue.hpp"

namespace ovantra::app {

inline constexpr const char* kUtteranceEvent = "utterance";
inline constexpr const char* kQueueEvent = "queue";
// The clips the page can still fetch, newest last.
inline constexpr std::size_t kClipsKept = 64;

// "/audio/<id>": where the page fetches a clip.
std::string clipAddress(speech::ClipId id);

// It also carries the feed (see feed.hpp): a clip of a reply marks its row "spoken", a dropped
// reply marks it with the reason.
class ClipPublisher final : public speech::ClipSink, public FeedSink {
 public:
  // `audioFile`: the file each clip is written to (a.mp3 in the working folder).
  explicit ClipPublisher(std::string audioFile);

  void deliver(const speech::Clip& clip) override;
  void queueChanged(const speech::QueueState& state) override;
  void repliesDropped(const std::vector<speech::DroppedReply>& dropped) override;

  std::uint64_t nextFeedId() override;
  void publishFeed(const FeedEntry& entry) override;

  // The page's context, once it is there; events before that go nowhere.
  void setContext(PageEventsPtr context);
  PageEventsPtr context() const;

  // A kept clip's audio; null once it is gone (or never was).
  std::shared_ptr<const std::string> clip(speech::ClipId id) const;

 private:
  struct Kept {
    speech::ClipId id;
    std::shared_ptr<const std::string> audio;
  };

  void publishOutcome(std::uint64_t feedId, std::string_view outcome);

  const std::string audioFile;
  std::atomic<std::uint64_t> lastFeedId{0};
  mutable std::mutex mutex;  // guards the two below
  PageEventsPtr pageContext;
  std::deque<Kept> kept;
};

}  // namespace ovantra::app
