#include "app/responder.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"
#include "tts/tts.hpp"

namespace ovantra::app {

Responder::Responder(Replies replies, std::string voice, std::string webRoomId, SpeakFunction speak,
                     shell::ContextPtr context)
    : replies(std::move(replies)),
      voice(std::move(voice)),
      webRoomId(std::move(webRoomId)),
      speak(std::move(speak)),
      context(std::move(context)) {}

// The log line always ends with the format's own line feed, also after a comment that ends in one.
void Responder::onChat(const room::ChatEvent& event) {
  log::line("[弹幕] " + event.nickname + " : " + event.content + "\n");
  answer(replies.renderChatReply(event));
}

void Responder::onGift(const room::GiftEvent& event) {
  log::line("[礼物] " + event.nickname + " : " + event.giftName + " * " + std::to_string(event.comboCount) + " \n");
  answer(replies.renderGiftReply(event));
}

void Responder::onLike(const room::LikeEvent& event) {
  log::line("[点赞] " + event.nickname + " 点赞 * " + std::to_string(event.count) + " \n");
  answer(replies.renderLikeReply(event));
}

void Responder::onMember(const room::MemberEvent& event) {
  log::line("[入场] " + event.nickname + " 直播间\n");
  answer(replies.renderEnterReply(event));
}

void Responder::onStateChanged(room::RoomState state, std::string) {
  switch (state) {
    case room::RoomState::Connected:
      announceNotice(kConnectNotice + webRoomId);
      break;
    case room::RoomState::Disconnected:
      announceNotice(kDisconnectNotice);
      break;
    case room::RoomState::Lost:
      break;  // The room's own log lines say what happened; nothing is spoken.
  }
}

void Responder::answer(const std::string& reply) {
  // An empty reply means: say nothing (and leave the last audio file as it is).
  if (!reply.empty() && speak) speak(reply, voice);
  shell::emit(context, kPageEvent, {tts::kAudioFileName});
}

// A notice is spoken on a page-call thread; a failing speech must not undo the connect or the
// disconnect it tells of.
void Responder::announceNotice(const std::string& notice) {
  try {
    if (speak) speak(notice, voice);
  } catch (const std::exception& e) {
    log::line(std::string("speech failed: ") + e.what());
  } catch (...) {
    log::line("speech failed");
  }
  shell::emit(context, kPageEvent, {tts::kAudioFileName});
}

}  // namespace ovantra::app
