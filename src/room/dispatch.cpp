#include "room/dispatch.hpp"

#include "log/log.hpp"
#include "protobuf/frame.hpp"
#include "room/room_state.hpp"

namespace ovantra::room {
namespace {

template <typename Builder, typename Record>
void answer(const Builder& build, const Record& record, const std::string& voice, const SpeakFunction& speak) {
  std::string reply = build ? build(record) : std::string();
  // An empty reply means: say nothing (and leave the last audio file as it is).
  if (!reply.empty() && speak) speak(reply, voice);
}

}  // namespace

void parseChatMsg(std::string_view payload, const ChatBuilder& getChatMsg, const std::string& voice,
                  const SpeakFunction& speak) {
  douyin::ChatMessage record = protobuf::decodeChatMessage(payload);
  log::line("[弹幕] " + record.user().nickname() + " : " + record.content() + "\n");
  answer(getChatMsg, record, voice, speak);
}

void parseGiftMsg(std::string_view payload, const GiftBuilder& getGiftMsg, const std::string& voice,
                  const SpeakFunction& speak) {
  douyin::GiftMessage record = protobuf::decodeGiftMessage(payload);
  log::line("[礼物] " + record.user().nickname() + " : " + record.gift().name() + " * " +
            std::to_string(record.combocount()) + " \n");
  answer(getGiftMsg, record, voice, speak);
}

void parseLikeMsg(std::string_view payload, const LikeBuilder& getLikeMsg, const std::string& voice,
                  const SpeakFunction& speak) {
  douyin::LikeMessage record = protobuf::decodeLikeMessage(payload);
  log::line("[点赞] " + record.user().nickname() + " 点赞 * " + std::to_string(record.count()) + " \n");
  answer(getLikeMsg, record, voice, speak);
}

void parseEnterMsg(std::string_view payload, const EnterBuilder& getEnterMsg, const std::string& voice,
                   const SpeakFunction& speak) {
  douyin::MemberMessage record = protobuf::decodeMemberMessage(payload);
  log::line("[入场] " + record.user().nickname() + " 直播间\n");
  answer(getEnterMsg, record, voice, speak);
}

void dispatchMessage(const Room::State& room, const douyin::Message& message) {
  const std::string& method = message.method();
  const std::string& payload = message.payload();
  const SpeakFunction& speak = room.settings.speak;
  if (method == "WebcastChatMessage") {
    parseChatMsg(payload, room.getChatMsg, room.Voice, speak);
  } else if (method == "WebcastGiftMessage") {
    parseGiftMsg(payload, room.getGiftMsg, room.Voice, speak);
  } else if (method == "WebcastLikeMessage") {
    parseLikeMsg(payload, room.getLikeMsg, room.Voice, speak);
  } else if (method == "WebcastMemberMessage") {
    parseEnterMsg(payload, room.getEnterMsg, room.Voice, speak);
  } else {
    return;
  }
  shell::emit(room.ctx, kPageEvent, {kAudioFile});
}

}  // namespace ovantra::room
