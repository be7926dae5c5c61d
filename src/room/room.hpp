#pragma once
// One live room: resolved from its web page (NewRoom), connected to the push endpoint
// (Connect), answering its messages on its own read thread until Disconnect.
// NewRoom, Connect and Disconnect are called from page-call threads; Disconnect may race the
// room's own threads and is safe to call at any time, any number of times. A Room is always
// held by shared_ptr: its threads keep it alive until they end.
//
// A connected room runs two threads: an I/O thread that owns the WebSocket (reads on request,
// writes heartbeats and acknowledgements one at a time from a queue, runs the heartbeat timer)
// and the read thread, which takes one received frame at a time, acknowledges it and answers
// its messages (speech included) before it asks for the next one. Both end by themselves after
// Disconnect or when the service drops the connection. The free functions below are pure and
// safe from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The fixed request values of the room page and the push handshake. The three browser
// identities differ on purpose: each is what the service has seen from that request.
inline constexpr const char* kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
inline constexpr const char* kPageUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/107.0.0.0 Safari/537.36";
inline constexpr const char* kPushUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.0.0 Safari/537.36";
inline constexpr std::chrono::seconds kHandshakeLimit{45};
inline constexpr const char* kConnectNotice = "已连接到房间";
inline constexpr const char* kDisconnectNotice = "连接已断开";
inline constexpr const char* kPageEvent = "message-change";
inline constexpr const char* kAudioFile = "a.mp3";

// The internal room id of a room page: the digits of the first `roomId\":\"<digits>\"` (the
// key as it stands inside an escaped JSON string of a script). Plain quotes do not count.
std::optional<std::string> findInternalRoomId(std::string_view body);

// The value of the first cookie named exactly "ttwid" among Set-Cookie header values; empty
// when there is none. Malformed cookies are skipped.
std::string ttwidFromSetCookies(const std::vector<std::string>& setCookieValues);

// The push address of a room: wss://<pushHost>/webcast/im/push/v2/?<fixed query> with the
// internal id in its four places, `host` = liveOrigin and `signature` = pushSignature.
std::string buildPushUrl(const Endpoints& endpoints, const std::string& internalRoomId);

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

  // Waits until the room's threads have ended (true), or until `timeout` passed (false).
  // Returns true at once for a room whose Connect never succeeded. Meant for tests.
  bool waitForThreadsToEnd(std::chrono::milliseconds timeout) const;

  // Implementation details live behind this declaration (see room.cpp).
  struct State;
  explicit Room(std::unique_ptr<State> state);
  ~Room();

 private:
  std::unique_ptr<State> state;
};

}  // namespace ovantra::room
