#include "room/dispatch.hpp"

#include <string_view>

#include "protobuf/event_records.hpp"

namespace ovantra::room {

bool dispatchMessage(const protobuf::MessageView& message, RoomListener& listener) {
  const std::string_view method = message.method;
  if (method == "WebcastChatMessage") {
    listener.onChat(protobuf::decodeChatEvent(message.payload));
  } else if (method == "WebcastGiftMessage") {
    listener.onGift(protobuf::decodeGiftEvent(message.payload));
  } else if (method == "WebcastLikeMessage") {
    listener.onLike(protobuf::decodeLikeEvent(message.payload));
  } else if (method == "WebcastMemberMessage") {
    listener.onMember(protobuf::decodeMemberEvent(message.payload));
  } else {
    return false;
  }
  return true;
}

}  // namespace ovantra::room
