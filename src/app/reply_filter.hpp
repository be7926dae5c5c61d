#pragma once
// Which viewer events get no reply: the streamer's switches per kind of event, blocked words
// (in comments and nicknames), blocked viewers (by id or nickname) and a smallest gift combo.
// They come from the page's settings object, next to the form's fields, and take effect at once:
// App keeps the current filter in a FilterBox that the room's Responder reads at every event.
//
// Settings keys, each optional (absent: no filtering of that kind):
//   "speakChat", "speakGift", "speakLike", "speakEntry"  booleans, default true
//   "blockedWords"   array of texts: a comment or nickname containing one gets no reply
//   "blockedUsers"   array of texts: a viewer whose id or nickname equals one gets no reply
//   "minGiftCombo"   number: gifts whose combo count stays below it get no reply (default 0)
//   "maxReplyAgeSeconds"  number: how old a chat, like or entry reply may get before its turn
//                          (the speech queue's age limit; default 6)
// A value of the wrong type is left out with a log line; the others still apply.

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
  std::optional<std::chrono::milliseconds> maxReplyAge;
};

// The filter the settings object `json` describes. Text that is not a JSON object gives the
// filter that lets everything through.
ReplyFilter decodeReplyFilter(std::string_view json);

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
