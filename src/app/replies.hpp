#pragma once
// The four reply builders: each turns one decoded live message into the text to be spoken,
// rendered from the matching template of the connect call's settings. The empty text means
// that nothing is said.
//
// A builder only reads its shared, immutable settings, so builders may be called from any
// thread, and builders of different rooms at the same time.

#include <functional>
#include <memory>
#include <string>

#include "app/room_tts_config.hpp"
#include "dy.pb.h"

namespace ovantra::app {

// Entry: NickName.
std::function<std::string(const douyin::MemberMessage&)> makeEnterBuilder(std::shared_ptr<const RoomTtsConfig> config);
// Chat: NickName, Msg.
std::function<std::string(const douyin::ChatMessage&)> makeChatBuilder(std::shared_ptr<const RoomTtsConfig> config);
// Gift: NickName, GiftName, N (the combo count).
std::function<std::string(const douyin::GiftMessage&)> makeGiftBuilder(std::shared_ptr<const RoomTtsConfig> config);
// Likes: NickName, N (the room's like total).
std::function<std::string(const douyin::LikeMessage&)> makeLikeBuilder(std::shared_ptr<const RoomTtsConfig> config);

}  // namespace ovantra::app
