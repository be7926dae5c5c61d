#pragma once
// One live room: resolved from its web page (NewRoom), connected to the push endpoint
// (Connect), answering its messages on its own read thread until Disconnect.
// NewRoom, Connect and Disconnect are called from page-call threads; Disconnect may race the
// room's own threads and is safe to call at any time, any number of times. A Room is always
// held by shared_ptr: its threads keep it alive until they end.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "dy.pb.h"
#include "shell/context.hpp"

namespace ovantra::room {

using EnterBuilder = std::function<std::string(const douyin::MemberMessage&)>;
using ChatBuilder = std::function<std::string(const douyin::ChatMessage&)>;
using GiftBuilder = std::function<std::string(const douyin::GiftMessage&)>;
using LikeBuilder = std::function<std::string(const douyin::LikeMessage&)>;

// Speaks a text with a voice into a.mp3 and returns when done (tts::ReadMsg by default).
using SpeakFunction = std::function<void(const std::string& text, const std::string& voice)>;

struct RoomSettings {
  Endpoints endpoints;
  std::chrono::milliseconds heartbeatPeriod{10000};
  // Empty: tts::ReadMsg with the speech settings of `endpoints`.
  SpeakFunction speak;
};

class Room;

// Fetches the room page at `url`, takes its ttwid cookie and internal room id.
Result<std::shared_ptr<Room>> NewRoom(const std::string& url, EnterBuilder getEnterMsg, ChatBuilder getChatMsg,
                                      GiftBuilder getGiftMsg, LikeBuilder getLikeMsg, const std::string& voice,
                                      shell::ContextPtr ctx, RoomSettings settings = {});

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Opens the push connection, starts the read and heartbeat threads, speaks the connect
  // notice with `webRoomId` and emits "message-change". Returns the opening error, if any.
  Status Connect(const std::string& webRoomId);

  // Stops a running room: closes the connection (no close frame), speaks the disconnect
  // notice, emits "message-change", and returns the close result. Otherwise does nothing.
  Status Disconnect();

  const std::string& Url() const;
  const std::string& Ttwid() const;
  const std::string& RoomId() const;
  bool running() const;

  // Implementation details live behind this declaration (see room.cpp).
  struct State;
  explicit Room(std::unique_ptr<State> state);
  ~Room();

 private:
  std::unique_ptr<State> state;
};

}  // namespace ovantra::room
