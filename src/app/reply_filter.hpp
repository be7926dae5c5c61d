#pragma once
// Which viewer events get no reply: the streamer's switches per kind of event, blocked words
// (in comments and nicknames), blocked viewers (by id or nickname) and a smallest gift combo.
// They come from the page's settings object (decoded in page_settings.hpp) and take effect at
// once: App keeps the current filter in a FilterBox that the room's Responder reads at every event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/utterance.hpp"

namespace ovantra::app {

struct ReplyFilter {
  bool speakChat = true;
  bool speakGift = true;
  bool speakLike = true;
  bool speakEntry = true;
  std::vector<std::string> blockedWords;
  std::vector<std::string> blockedUsers;
  std::uint64_t minGiftCombo = 0;
  // The speech queue's age limit for chat, like and entry replies; none: its default (6 s).
  std::optional<std::chrono::milliseconds> maxReplyAge;
};

struct ViewerEvent {
  speech::UtteranceKind kind = speech::UtteranceKind::Chat;
  std::uint64_t userId = 0;
  std::string_view nickname;
  std::string_view text;        // a comment's content; empty for the others
  std::uint64_t comboCount = 0;  // gifts
};

// Why `event` gets no reply ("kind-off", "blocked-user", "blocked-word", "combo-too-small"), or
// nothing when it gets one.
std::optional<std::string> whyFiltered(const ReplyFilter& filter, const ViewerEvent& event);

// The current filter, swapped whole by the page's saves and read by the room at every event.
class FilterBox {
 public:
  std::shared_ptr<const ReplyFilter> current() const;
  void set(ReplyFilter filter);

 private:
  mutable std::mutex mutex;
  std::shared_ptr<const ReplyFilter> filter = std::make_shared<const ReplyFilter>();
};

}  // namespace ovantra::app
