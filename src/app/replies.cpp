#include "app/replies.hpp"

namespace ovantra::app {
namespace {

// An empty template means the streamer wants silence for this kind: nothing rendered, nothing
// printed. The renderers check it before they build the variables. The console line shows the
// values as they came; the reply reads them as they are spoken.
std::string render(const tmpl::Template& reply, const tmpl::Variables& shown, const tmpl::Variables& spoken) {
  return shown == spoken ? reply.process(shown) : reply.process(shown, spoken);
}

}  // namespace

Replies::Replies(const RoomTtsConfig& config)
    : enterTemplate(tmpl::Template::parse(config.enterTemplate)),
      chatTemplate(tmpl::Template::parse(config.chatTemplate)),
      giftTemplate(tmpl::Template::parse(config.giftTemplate)),
      likeTemplate(tmpl::Template::parse(config.likeTemplate)) {}

std::string Replies::renderEnterReply(const protobuf::MemberEvent& event) const { return renderEnterReply(event, event); }

std::string Replies::renderChatReply(const protobuf::ChatEvent& event) const { return renderChatReply(event, event); }

std::string Replies::renderGiftReply(const protobuf::GiftEvent& event) const { return renderGiftReply(event, event); }

std::string Replies::renderLikeReply(const protobuf::LikeEvent& event) const { return renderLikeReply(event, event); }

std::string Replies::renderEnterReply(const protobuf::MemberEvent& event, const protobuf::MemberEvent& spoken) const {
  if (enterTemplate.text().empty()) return {};
  return render(enterTemplate, {{"NickName", event.nickname}}, {{"NickName", spoken.nickname}});
}

std::string Replies::renderChatReply(const protobuf::ChatEvent& event, const protobuf::ChatEvent& spoken) const {
  if (chatTemplate.text().empty()) return {};
  return render(chatTemplate, {{"NickName", event.nickname}, {"Msg", event.content}},
                {{"NickName", spoken.nickname}, {"Msg", spoken.content}});
}

std::string Replies::renderGiftReply(const protobuf::GiftEvent& event, const protobuf::GiftEvent& spoken) const {
  if (giftTemplate.text().empty()) return {};
  return render(giftTemplate, {{"NickName", event.nickname}, {"GiftName", event.giftName}, {"N", event.comboCount}},
                {{"NickName", spoken.nickname}, {"GiftName", spoken.giftName}, {"N", spoken.comboCount}});
}

std::string Replies::renderLikeReply(const protobuf::LikeEvent& event, const protobuf::LikeEvent& spoken) const {
  if (likeTemplate.text().empty()) return {};
  return render(likeTemplate, {{"NickName", event.nickname}, {"N", event.total}},
                {{"NickName", spoken.nickname}, {"N", spoken.total}});
}

}  // namespace ovantra::app
