#pragma once
// What the speech queue speaks, and the rules it keeps. Plain values, no threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "tts/prosody.hpp"

namespace ovantra::speech {

// In the order of precedence: a notice goes before a gift reply, and so on.
enum class UtteranceKind { Notice, Gift, Chat, Like, Entry };

// "notice", "gift", "chat", "like", "entry": the name others see.
std::string_view kindName(UtteranceKind kind);

// Notices and gift replies are always spoken; the others may be dropped when they get old or
// the queue is full.
constexpr bool droppable(UtteranceKind kind) { return kind != UtteranceKind::Notice && kind != UtteranceKind::Gift; }

// Which room a reply belongs to; the caller numbers its rooms. A room's waiting replies go
// when it is closed.
using SourceId = std::uint64_t;

// The combo a gift message belongs to. The service sends one message per step of a combo
// (several per second) with a growing count, and marks the last one.
struct GiftCombo {
  std::string groupId;  // empty: the gift is no combo and is spoken at once
  std::uint64_t comboCount = 0;
  bool repeatEnd = false;
};

struct Utterance {
  UtteranceKind kind = UtteranceKind::Chat;
  std::string text;
  std::string voice;
  // When the message arrived; ages are counted from here. SteadyTime{}: when it is queued.
  SteadyTime receivedAt{};
  SourceId source = 0;
  std::string userId;  // a like merges into a waiting like of the same user
  GiftCombo combo;     // gifts only
  // The feed row this reply answers, so that the page can show what became of it; 0: none.
  std::uint64_t feedId = 0;
  // How the voice speaks; none: as the queue's current setting says when its turn comes (see
  // SpeechQueue::setProsody), so that the streamer's change reaches replies already waiting.
  std::optional<tts::Prosody> prosody;
};

// The queue's rules; the defaults are the program's.
struct QueuePolicy {
  // A chat, like or entry reply older than this when its synthesis would start is dropped.
  Duration maxAge = std::chrono::seconds(6);
  // Utterances waiting at most; a full queue makes room by the rank of the replies.
  std::size_t capacity = 50;
  // A gift combo is spoken this long after its last message, unless one marks its end.
  Duration comboQuiet = std::chrono::seconds(3);
  // While a control page plays the clips, synthesis keeps at most this many clips ahead of it.
  std::size_t aheadOfPlayback = 2;
  // A clip counts as played when its length and this much more have passed without a report.
  Duration playbackGrace = std::chrono::seconds(2);
  // Every synthesis ends by this time limit, whatever the service does.
  Duration synthesisDeadline = std::chrono::seconds(10);
};

}  // namespace ovantra::speech
