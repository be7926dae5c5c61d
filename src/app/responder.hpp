#pragma once
// What the program does with a room's reports: each chat comment, gift, like and entry is
// written as its log line ("[弹幕] …", "[礼物] …", "[点赞] …", "[入场] …"), turned into a reply,
// spoken (an empty reply is not), and announced to the page with "message-change". A room that
// connects or is disconnected speaks its notice and announces it too; a dropped connection is
// neither announced nor retried.
//
// Event calls come from the room's read thread and notices from page-call threads, possibly at
// the same moment; a Responder only reads its own immutable parts, and the speak function must
// allow calls from several threads at once (tts::ReadMsg does).

#include <functional>
#include <string>

#include "app/replies.hpp"
#include "room/room.hpp"
#include "shell/context.hpp"

namespace ovantra::app {

// Speaks a text with a voice and returns when done (tts::ReadMsg in the program).
using SpeakFunction = std::function<void(const std::string& text, const std::string& voice)>;

inline constexpr const char* kConnectNotice = "已连接到房间";
inline constexpr const char* kDisconnectNotice = "连接已断开";
inline constexpr const char* kPageEvent = "message-change";

class Responder final : public room::RoomListener {
 public:
  // `context` may be empty (no page yet): then nothing is announced.
  Responder(Replies replies, std::string voice, std::string webRoomId, SpeakFunction speak, shell::ContextPtr context);

  void onChat(const room::ChatEvent& event) override;
  void onGift(const room::GiftEvent& event) override;
  void onLike(const room::LikeEvent& event) override;
  void onMember(const room::MemberEvent& event) override;
  void onStateChanged(room::RoomState state, std::string reason) override;

 private:
  void answer(const std::string& reply);
  void announceNotice(const std::string& notice);

  const Replies replies;
  const std::string voice;
  const std::string webRoomId;
  const SpeakFunction speak;
  const shell::ContextPtr context;
};

}  // namespace ovantra::app
