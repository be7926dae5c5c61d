#include "app/replies.hpp"

namespace ovantra::app {
namespace {

// An empty template means the streamer wants silence for this kind: nothing rendered, nothing
// printed. The renderers check it before they build the variables.
std::string render(const tmpl::Template& reply, const tmpl::Variables& variables) { return reply.process(variables); }

}  // namespace

Replies::Replies(const RoomTtsConfig& config)
    : enterTemplate(tmpl::Template::parse(config.enterTemplate)),
      chatTemplate(tmpl::Template::parse(config.chatTemplate)),
      giftTemplate(tmpl::Template::parse(config.giftTemplate)),
      likeTemplate(tmpl::Template::parse(config.likeTemplate)) {}

std::string Replies::renderEnterReply(const protobuf::MemberEvent& event) const {
  if (enterTemplate.text().empty()) return {};
  return render(enterTemplate, {{"NickName", event.nickname}});
}

std::string Replies::renderChatReply(const protobuf::ChatEvent& event) const {
  if (chatTemplate.text().empty()) return {};
  return render(chatTemplate, {{"NickName", event.nickname}, {"Msg", event.content}});
}

std::string Replies::renderGiftReply(const protobuf::GiftEvent& event) const {
  if (giftTemplate.text().empty()) return {};
  return render(giftTemplate, {{"NickName", event.nickname}, {"GiftName", event.giftName}, {"N", event.comboCount}});
}

std::string Replies::renderLikeReply(const protobuf::LikeEvent& event) const {
  if (likeTemplate.text().empty()) return {};
  return render(likeTemplate, {{"NickName", event.nickname}, {"N", event.total}});
}

}  // namespace ovantra::app
