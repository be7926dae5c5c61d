#pragma once
// The page's settings for one connect: room web id, voice and the four reply templates. The
// JSON keys are the page's (see config_json.hpp).

#include <optional>
#include <string>

namespace ovantra::app {

struct RoomTtsConfig {
  std::string roomId;         // "roomId": the room's web id
  std::string voice;          // "voice": the speech service's short voice name
  std::string enterTemplate;  // "enterMsg"
  std::string likeTemplate;   // "likeMsg"
  std::string giftTemplate;   // "giftMsg"
  std::string chatTemplate;   // "chatMsg"
  // "pushUrl" (optional): a push address copied from a browser, whose signature is used instead
  // of signing one.
  std::string pushUrl;
  // "autoReconnect" (optional JSON boolean): bring the room back after a drop; absent: true.
  std::optional<bool> autoReconnect;
};

}  // namespace ovantra::app
