#pragma once
// The page's settings for one connect: room web id, voice and the four reply templates.

#include <string>

namespace ovantra::app {

struct RoomTtsConfig {
  std::string RoomId;    // "roomId"
  std::string Voice;     // "voice"
  std::string EnterMsg;  // "enterMsg"
  std::string LikeMsg;   // "likeMsg"
  std::string GiftMsg;   // "giftMsg"
  std::string ChatMsg;   // "chatMsg"
};

}  // namespace ovantra::app
