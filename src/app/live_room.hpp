#pragma once
// What App and a room session need of a live room, and how one is had: room::Room behind the
// program's resolver, a scripted room in tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "room/room.hpp"

namespace ovantra::app {

// What App needs of a live room; room::Room behind the default resolver, a scripted room in tests.
class LiveRoom {
 public:
  virtual ~LiveRoom() = default;
  virtual Status connect() = 0;
  virtual Status disconnect() = 0;
  // Closes a room that dropped, quietly: no notice, no report. It is not used again.
  virtual void retire() {}
  // Waits up to `limit` until the room's own threads have ended (true), e.g. before the program
  // ends. A room without threads has none to wait for.
  virtual bool waitForThreadsToEnd(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

// What a Connect asks for: the room page address, and a push address the streamer pasted (empty:
// none).
struct RoomRequest {
  std::string url;
  std::string pushUrl;
  std::stop_token stop;   // a Disconnect: give up the page request
  bool watchdog = false;  // close a connection that has gone silent (it will be reconnected)
  // The messages handled lately, shared by the attempts of one Connect; null: repeats are handled.
  std::shared_ptr<room::RecentMessages> recentMessages;
  // Set once a verification window was shown for this Connect (see room::RoomSettings); null: none
  // is ever limited.
  std::shared_ptr<std::atomic<bool>> verificationShown;
  // The attempt waits for a person to pass a verification; empty: nobody is told.
  std::function<void()> onVerificationWait;
};

// Resolves a room from its page address; the room reports to `listener`. room::Room::create by
// default.
using RoomResolver = std::function<Result<std::shared_ptr<LiveRoom>>(const RoomRequest& request,
                                                                     std::shared_ptr<room::RoomListener> listener)>;

}  // namespace ovantra::app
