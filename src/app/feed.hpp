#pragma once
// The page's live feed: one row per viewer event, with the reply it got or why it got none. A
// row goes to the page as the event "feed" {id, kind, userId, nickname, text, reply, outcome,
// reason} when the event arrives; later, when its reply is spoken or dropped, a shorter "feed"
// {id, outcome} updates the row.
//
// Outcomes: "queued" (waiting to be spoken), "spoken", "filtered" (with the filter's reason, see
// reply_filter.hpp), "empty" (the template rendered nothing, or the comment had nothing left to
// read), and the speech queue's reasons for
// dropping a reply: "merged", "too-old", "queue-full", "room-closed", "cleared",
// "not-synthesized".

#include <cstdint>
#include <string>

#include "speech/utterance.hpp"

namespace ovantra::app {

inline constexpr const char* kFeedEvent = "feed";

struct FeedEntry {
  std::uint64_t id = 0;
  speech::UtteranceKind kind = speech::UtteranceKind::Chat;
  std::uint64_t userId = 0;
  std::string nickname;  // as it came, so that "屏蔽" names the viewer the filters know
  // As it is read out (speakable_text.hpp): the comment, "<gift> × <count>", "× <count>" for
  // likes, empty for entries.
  std::string text;
  std::string reply;
  std::string outcome;
  std::string reason;
};

// Where feed rows go. Any thread.
class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // Rows are numbered from 1, across rooms.
  virtual std::uint64_t nextFeedId() = 0;
  virtual void publishFeed(const FeedEntry& entry) = 0;
};

}  // namespace ovantra::app
