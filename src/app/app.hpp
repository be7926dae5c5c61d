#pragma once
// App: the backend object whose operations the page calls (Connect, Disconnect, Greet), and the
// startup hook that hands it the application context.
//
// Threads: Connect, Disconnect and Greet are called from page-call threads, any number at once.
// Only one Connect runs at a time; a Connect that arrives meanwhile returns false at once.
// Disconnect may race a Connect that replaces the current room. startup is called once, before
// the page can make its first call. No operation throws.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "room/room.hpp"
#include "shell/context.hpp"

namespace ovantra::app {

// What App needs of a live room; room::Room behind the default resolver, a scripted room in tests.
class LiveRoom {
 public:
  virtual ~LiveRoom() = default;
  virtual Status Connect(const std::string& webRoomId) = 0;
  virtual Status Disconnect() = 0;
};

struct ReplyBuilders {
  room::EnterBuilder getEnterMsg;
  room::ChatBuilder getChatMsg;
  room::GiftBuilder getGiftMsg;
  room::LikeBuilder getLikeMsg;
};

// Resolves a room from its page address: room::NewRoom by default.
using RoomResolver = std::function<Result<std::shared_ptr<LiveRoom>>(
    const std::string& url, ReplyBuilders builders, const std::string& voice, shell::ContextPtr ctx)>;

// The resolver that App uses in the program: room::NewRoom with `settings` (endpoints, heartbeat
// period, speak function).
RoomResolver newRoomResolver(room::RoomSettings settings);

class App {
 public:
  // The program's App: rooms resolved with the built-in heartbeat and speech, on `endpoints`.
  explicit App(Endpoints endpoints = {});
  // Rooms resolved with `roomSettings` (its endpoints are replaced by `endpoints`).
  App(Endpoints endpoints, room::RoomSettings roomSettings);
  // Rooms come from `resolver` (tests).
  App(Endpoints endpoints, RoomResolver resolver);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Decodes `config` (the JSON text of a RoomTtsConfig), disconnects the current room, resolves
  // and connects the named one. True when the new room is connected.
  bool Connect(const std::string& config) noexcept;

  // Disconnects the current room, if any; a room that is not running does nothing.
  void Disconnect() noexcept;

  // "Hello <name>, It's show time!"
  std::string Greet(const std::string& name) noexcept;

  // The startup hook: keeps the application context for the rooms it will create.
  void startup(shell::ContextPtr context) noexcept;

  shell::ContextPtr ctx() const;

 private:
  bool connectLocked(const std::string& config);
  std::shared_ptr<LiveRoom> currentRoomCopy() const;

  Endpoints endpoints;
  RoomResolver resolver;

  // Held for a whole Connect; only ever taken with try_lock.
  std::mutex connectLock;

  // Guards currentRoom and context: copied out under it, never used while holding it.
  mutable std::mutex stateMutex;
  std::shared_ptr<LiveRoom> currentRoom;
  shell::ContextPtr context;
};

}  // namespace ovantra::app
