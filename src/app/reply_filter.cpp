#include "app/reply_filter.hpp"

#include <algorithm>
#include <utility>

namespace ovantra::app {
namespace {

bool kindSpoken(const ReplyFilter& filter, speech::UtteranceKind kind) {
  switch (kind) {
    case speech::UtteranceKind::Chat:
      return filter.speakChat;
    case speech::UtteranceKind::Gift:
      return filter.speakGift;
    case speech::UtteranceKind::Like:
      return filter.speakLike;
    case speech::UtteranceKind::Entry:
      return filter.speakEntry;
    case speech::UtteranceKind::Notice:
      return true;
  }
  return true;
}

}  // namespace

std::optional<std::string> whyFiltered(const ReplyFilter& filter, const ViewerEvent& event) {
  if (!kindSpoken(filter, event.kind)) return "kind-off";
  const std::string id = std::to_string(event.userId);
  for (const std::string& user : filter.blockedUsers) {
    if ((event.userId != 0 && user == id) || user == event.nickname) return "blocked-user";
  }
  for (const std::string& word : filter.blockedWords) {
    if (event.text.find(word) != std::string_view::npos || event.nickname.find(word) != std::string_view::npos) {
      return "blocked-word";
    }
  }
  if (event.kind == speech::UtteranceKind::Gift && event.comboCount < filter.minGiftCombo) return "combo-too-small";
  return std::nullopt;
}

std::shared_ptr<const ReplyFilter> FilterBox::current() const {
  std::lock_guard lock(mutex);
  return filter;
}

void FilterBox::set(ReplyFilter replacement) {
  auto next = std::make_shared<const ReplyFilter>(std::move(replacement));
  std::lock_guard lock(mutex);
  filter = std::move(next);
}

}  // namespace ovantra::app
