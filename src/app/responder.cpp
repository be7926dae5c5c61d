#include "app/responder.hpp"

#include <future>
#include <utility>

#include "log/log.hpp"

namespace ovantra::app {

Responder::Responder(Replies replies, std::string voice, std::string webRoomId,
                     std::shared_ptr<speech::SpeechQueue> queue, speech::SourceId source,
                     std::chrono::milliseconds noticeWait)
    : replies(std::move(replies)),
      voice(std::move(voice)),
      webRoomId(std::move(webRoomId)),
      queue(std::move(queue)),
      source(source),
      noticeWait(noticeWait) {}

// The log line always ends with the format's own line feed, also after a comment that ends in one.
void Responder::onChat(const room::ChatEvent& event) {
  log::line("[弹幕] " + event.nickname + " : " + event.content + "\n");
  answer(speech::UtteranceKind::Chat, replies.renderChatReply(event), event.userId);
}

void Responder::onGift(const room::GiftEvent& event) {
  log::line("[礼物] " + event.nickname + " : " + event.giftName + " * " + std::to_string(event.comboCount) + " \n");
  speech::GiftCombo combo;
  // A gift outside any combo has no group; it is spoken at once.
  if (event.groupId != 0) combo.groupId = std::to_string(event.groupId);
  combo.comboCount = event.comboCount;
  combo.repeatEnd = event.repeatEnd != 0;
  answer(speech::UtteranceKind::Gift, replies.renderGiftReply(event), event.userId, std::move(combo));
}

void Responder::onLike(const room::LikeEvent& event) {
  log::line("[点赞] " + event.nickname + " 点赞 * " + std::to_string(event.count) + " \n");
  answer(speech::UtteranceKind::Like, replies.renderLikeReply(event), event.userId);
}

void Responder::onMember(const room::MemberEvent& event) {
  log::line("[入场] " + event.nickname + " 直播间\n");
  answer(speech::UtteranceKind::Entry, replies.renderEnterReply(event), event.userId);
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

void Responder::answer(speech::UtteranceKind kind, std::string reply, std::uint64_t userId, speech::GiftCombo combo) {
  // An empty reply means: say nothing.
  if (reply.empty() || !queue) return;
  speech::Utterance utterance;
  utterance.kind = kind;
  utterance.text = std::move(reply);
  utterance.voice = voice;
  utterance.source = source;
  // An anonymous viewer (no id) merges with nobody.
  if (userId != 0) utterance.userId = std::to_string(userId);
  utterance.combo = std::move(combo);
  queue->add(std::move(utterance));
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
