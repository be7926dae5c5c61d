#pragma once
// Answers one pushed message of a room: chat comments, gifts, likes and room entries are logged,
// turned into a reply by the room's builder of that kind, spoken and announced; every other
// method is passed over without a trace. Called on the room's read thread only, one message at
// a time; each call returns when the message has been fully handled, speech included.

#include <string>
#include <string_view>

#include "dy.pb.h"
#include "room/room.hpp"

namespace ovantra::room {

void dispatchMessage(const Room::State& room, const douyin::Message& message);

// The four handlers: decode the payload, write the log line, build the reply, speak it (an empty
// reply speaks nothing). `speak` is the room's speech function.
void parseChatMsg(std::string_view payload, const ChatBuilder& getChatMsg, const std::string& voice,
                  const SpeakFunction& speak);
void parseGiftMsg(std::string_view payload, const GiftBuilder& getGiftMsg, const std::string& voice,
                  const SpeakFunction& speak);
void parseLikeMsg(std::string_view payload, const LikeBuilder& getLikeMsg, const std::string& voice,
                  const SpeakFunction& speak);
void parseEnterMsg(std::string_view payload, const EnterBuilder& getEnterMsg, const std::string& voice,
                   const SpeakFunction& speak);

}  // namespace ovantra::room
