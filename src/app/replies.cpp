#include "app/replies.hpp"

#include <utility>

#include "tmpl/tmpl.hpp"

namespace ovantra::app {
namespace {

// An absent nested record reads as its defaults, so a message without a user has the empty
// nickname and one without a gift record the empty gift name.
template <typename Message, typename Fill>
std::function<std::string(const Message&)> makeBuilder(std::shared_ptr<const RoomTtsConfig> config,
                                                       const std::string RoomTtsConfig::*templateField, Fill fill) {
  return [config = std::move(config), templateField, fill](const Message& message) -> std::string {
    const std::string& templateText = (*config).*templateField;
    // An empty template means the streamer wants silence for this kind: nothing rendered, nothing printed.
    if (templateText.empty()) return {};
    tmpl::Variables variables;
    fill(message, variables);
    return tmpl::ProcessString(templateText, variables);
  };
}

}  // namespace

std::function<std::string(const douyin::MemberMessage&)> makeEnterBuilder(std::shared_ptr<const RoomTtsConfig> config) {
  return makeBuilder<douyin::MemberMessage>(std::move(config), &RoomTtsConfig::EnterMsg,
                                            [](const douyin::MemberMessage& message, tmpl::Variables& variables) {
                                              variables["NickName"] = message.user().nickname();
                                            });
}

std::function<std::string(const douyin::ChatMessage&)> makeChatBuilder(std::shared_ptr<const RoomTtsConfig> config) {
  return makeBuilder<douyin::ChatMessage>(std::move(config), &RoomTtsConfig::ChatMsg,
                                          [](const douyin::ChatMessage& message, tmpl::Variables& variables) {
                                            variables["NickName"] = message.user().nickname();
                                            variables["Msg"] = message.content();
                                          });
}

std::function<std::string(const douyin::GiftMessage&)> makeGiftBuilder(std::shared_ptr<const RoomTtsConfig> config) {
  return makeBuilder<douyin::GiftMessage>(std::move(config), &RoomTtsConfig::GiftMsg,
                                          [](const douyin::GiftMessage& message, tmpl::Variables& variables) {
                                            variables["NickName"] = message.user().nickname();
                                            variables["GiftName"] = message.gift().name();
                                            variables["N"] = uint64_t{message.combocount()};
                                          });
}

std::function<std::string(const douyin::LikeMessage&)> makeLikeBuilder(std::shared_ptr<const RoomTtsConfig> config) {
  return makeBuilder<douyin::LikeMessage>(std::move(config), &RoomTtsConfig::LikeMsg,
                                          [](const douyin::LikeMessage& message, tmpl::Variables& variables) {
                                            variables["NickName"] = message.user().nickname();
                                            variables["N"] = uint64_t{message.total()};
                                          });
}

}  // namespace ovantra::app
