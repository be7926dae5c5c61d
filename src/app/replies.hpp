#pragma once
// The reply texts of one connect: the four templates of its settings, parsed once, each rendered
// for every event of its kind. The empty text means that nothing is said. Every rendering prints
// the template's "tmpl:" console line; a template that cannot be parsed or executed gives the
// fallback text and its error line at each message, as parsing it anew would.
//
// Each renderer also takes the event with its values as they are spoken (speakable_text.hpp): the
// reply reads those, the console line shows the values as they came.
//
// Replies is immutable after construction: its render functions may be called from any thread,
// and those of different rooms at the same time.

#include <string>

#include "app/room_tts_config.hpp"
#include "protobuf/events.hpp"
#include "tmpl/tmpl.hpp"

namespace ovantra::app {

class Replies {
 public:
  explicit Replies(const RoomTtsConfig& config);

  // Entry: NickName.
  std::string renderEnterReply(const protobuf::MemberEvent& event) const;
  // Chat: NickName, Msg.
  std::string renderChatReply(const protobuf::ChatEvent& event) const;
  // Gift: NickName, GiftName, N (the combo count).
  std::string renderGiftReply(const protobuf::GiftEvent& event) const;
  // Likes: NickName, N (the room's like total).
  std::string renderLikeReply(const protobuf::LikeEvent& event) const;

  std::string renderEnterReply(const protobuf::MemberEvent& event, const protobuf::MemberEvent& spoken) const;
  std::string renderChatReply(const protobuf::ChatEvent& event, const protobuf::ChatEvent& spoken) const;
  std::string renderGiftReply(const protobuf::GiftEvent& event, const protobuf::GiftEvent& spoken) const;
  std::string renderLikeReply(const protobuf::LikeEvent& event, const protobuf::LikeEvent& spoken) const;

 private:
  tmpl::Template enterTemplate;
  tmpl::Template chatTemplate;
  tmpl::Template giftTemplate;
  tmpl::Template likeTemplate;
};

}  // namespace ovantra::app
