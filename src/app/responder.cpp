#include "app/responder.hpp"

#include <future>
#include <optional>
#include <utility>

#include "log/log.hpp"

namespace ovantra::app {

Responder::Responder(Replies replies, std::string voice, std::string webRoomId,
                     std::shared_ptr<speech::SpeechQueue> queue, speech::SourceId source,
                     std::chrono::milliseconds noticeWait, ReplyRouting routing)
    : replies(std::move(replies)),
      voice(std::move(voice)),
      webRoomId(std::move(webRoomId)),
      queue(std::move(queue)),
      source(source),
      noticeWait(noticeWait),
      routing(std::move(routing)) {}

// How the viewer's values are read out at this moment; without rules, as they came.
SpeakableRules Responder::rules() const {
  return routing.speakable ? routing.speakable->current() : SpeakableRules::none();
}

// The log line always ends with the format's own line feed, also after a comment that ends in one.
void Responder::onChat(const room::ChatEvent& event) {
  log::line("[弹幕] " + event.nickname + " : " + event.content + "\n");
  const SpeakableRules now = rules();
  room::ChatEvent spoken = event;
  spoken.nickname = speakableNickname(event.nickname, now);
  spoken.content = speakableComment(event.content, now);
  // A comment of emoticons alone (say) has nothing left to read, and so no reply. One that came
  // empty is answered as it always was: the rules took nothing from it, and the streamer's
  // template may not read the comment at all.
  const bool nothingToRead = now.any() && !event.content.empty() && spoken.content.empty();
  answer({speech::UtteranceKind::Chat, event.userId, event.nickname, event.content, 0}, spoken.content, [&] {
    return nothingToRead ? std::string() : replies.renderChatReply(event, spoken);
  });
}

void Responder::onGift(const room::GiftEvent& event) {
  log::line("[礼物] " + event.nickname + " : " + event.giftName + " * " + std::to_string(event.comboCount) + " \n");
  const SpeakableRules now = rules();
  room::GiftEvent spoken = event;
  spoken.nickname = speakableNickname(event.nickname, now);
  spoken.giftName = speakableGiftName(event.giftName, now);
  speech::GiftCombo combo;
  // A gift outside any combo has no group; it is spoken at once.
  if (event.groupId != 0) combo.groupId = std::to_string(event.groupId);
  combo.comboCount = event.comboCount;
  combo.repeatEnd = event.repeatEnd != 0;
  answer({speech::UtteranceKind::Gift, event.userId, event.nickname, {}, event.comboCount},
         spoken.giftName + " × " + std::to_string(event.comboCount),
         [&] { return replies.renderGiftReply(event, spoken); }, std::move(combo));
}

void Responder::onLike(const room::LikeEvent& event) {
  log::line("[点赞] " + event.nickname + " 点赞 * " + std::to_string(event.count) + " \n");
  room::LikeEvent spoken = event;
  spoken.nickname = speakableNickname(event.nickname, rules());
  answer({speech::UtteranceKind::Like, event.userId, event.nickname, {}, 0}, "× " + std::to_string(event.count),
         [&] { return replies.renderLikeReply(event, spoken); });
}

void Responder::onMember(const room::MemberEvent& event) {
  log::line("[入场] " + event.nickname + " 直播间\n");
  room::MemberEvent spoken = event;
  spoken.nickname = speakableNickname(event.nickname, rules());
  answer({speech::UtteranceKind::Entry, event.userId, event.nickname, {}, 0}, {},
         [&] { return replies.renderEnterReply(event, spoken); });
}

void Responder::onStateChanged(room::RoomState state, std::string) {
  switch (state) {
    case room::RoomState::Connected:
      speakNotice(kConnectNotice + webRoomId);
      break;
    case room::RoomState::Disconnected:
      // What this room still had to say is no longer of interest.
      if (queue) queue->closeSource(source);
      speakNotice(kDisconnectNotice);
      break;
    case room::RoomState::Lost:
      break;  // The room's own log lines say what happened; nothing is spoken.
  }
}

template <typename Render>
void Responder::answer(const ViewerEvent& event, std::string feedText, Render render, speech::GiftCombo combo) {
  FeedEntry row;
  if (routing.feed) {
    row.id = routing.feed->nextFeedId();
    row.kind = event.kind;
    row.userId = event.userId;
    row.nickname = std::string(event.nickname);
    row.text = std::move(feedText);
  }
  std::optional<std::string> filtered;
  if (routing.filters) filtered = whyFiltered(*routing.filters->current(), event);
  if (filtered) {
    row.outcome = "filtered";
    row.reason = *filtered;
  } else {
    std::string reply = render();
    row.reply = reply;
    // An empty reply means: say nothing.
    if (reply.empty() || !queue) {
      row.outcome = "empty";
    } else {
      row.outcome = "queued";
      speech::Utterance utterance;
      utterance.kind = event.kind;
      utterance.text = std::move(reply);
      utterance.voice = voice;
      utterance.source = source;
      // An anonymous viewer (no id) merges with nobody.
      if (event.userId != 0) utterance.userId = std::to_string(event.userId);
      utterance.combo = std::move(combo);
      utterance.feedId = row.id;
      // The row goes first, so that the page knows it before the reply's fate.
      if (routing.feed) routing.feed->publishFeed(row);
      queue->add(std::move(utterance));
      return;
    }
  }
  if (routing.feed) routing.feed->publishFeed(row);
}

// A notice is spoken ahead of every reply; the page-call thread that connected or disconnected
// waits for it, but not for ever: a dead speech service must not hold up the page.
void Responder::speakNotice(const std::string& notice) {
  if (!queue) return;
  std::shared_future<bool> spoken = queue->addNotice(notice, voice);
  if (spoken.wait_for(noticeWait) != std::future_status::ready) {
    log::line("speech: notice \"" + notice + "\" not spoken within " + std::to_string(noticeWait.count()) +
              " ms; going on");
  }
}

}  // namespace ovantra::app
