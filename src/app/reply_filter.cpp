#include "app/reply_filter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace ovantra::app {
namespace {

using Json = nlohmann::json;

void wrongType(const char* key, const char* wanted) {
  log::line(std::string("settings: \"") + key + "\" is not " + wanted + "; left out");
}

void readSwitch(const Json& settings, const char* key, bool& into) {
  auto found = settings.find(key);
  if (found == settings.end() || found->is_null()) return;
  if (!found->is_boolean()) return wrongType(key, "a boolean");
  into = found->get<bool>();
}

// Texts of an array; empty entries (a blank line in the page's list) match nothing and go.
void readTexts(const Json& settings, const char* key, std::vector<std::string>& into) {
  auto found = settings.find(key);
  if (found == settings.end() || found->is_null()) return;
  if (!found->is_array()) return wrongType(key, "an array of texts");
  for (const Json& item : *found) {
    if (!item.is_string()) {
      wrongType(key, "an array of texts");
      into.clear();
      return;
    }
    std::string text = item.get<std::string>();
    if (!text.empty()) into.push_back(std::move(text));
  }
}

std::optional<double> readNumber(const Json& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end() || found->is_null()) return std::nullopt;
  if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() < 0) {
    wrongType(key, "a number of zero or more");
    return std::nullopt;
  }
  return found->get<double>();
}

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

ReplyFilter decodeReplyFilter(std::string_view json) {
  ReplyFilter filter;
  Json settings = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return filter;
  readSwitch(settings, "speakChat", filter.speakChat);
  readSwitch(settings, "speakGift", filter.speakGift);
  readSwitch(settings, "speakLike", filter.speakLike);
  readSwitch(settings, "speakEntry", filter.speakEntry);
  readTexts(settings, "blockedWords", filter.blockedWords);
  readTexts(settings, "blockedUsers", filter.blockedUsers);
  if (auto combo = readNumber(settings, "minGiftCombo")) {
    filter.minGiftCombo = static_cast<std::uint64_t>(std::min(*combo, 1e15));
  }
  if (auto age = readNumber(settings, "maxReplyAgeSeconds")) {
    // An hour is more than any queue holds a reply; larger values mean the same.
    filter.maxReplyAge = std::chrono::milliseconds(static_cast<long long>(std::min(*age, 3600.0) * 1000));
  }
  return filter;
}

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
