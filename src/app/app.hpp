#pragma once
// App: the backend object whose operations the page calls (Connect, Disconnect, Greet), and the
// startup hook that hands it the application context. It wires the steps of the program
// together: the room reports its events to a Responder, which turns them into replies, speaks
// them and announces them to the page.
//
// Threads: Connect, Disconnect and Greet are called from page-call threads, any number at once.
// Only one Connect runs at a time; a Connect that arrives meanwhile returns false at once.
// Disconnect may race a Connect that replaces the current room. startup is called once, before
// the page can make its first call. No operation throws.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/responder.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "room/room.hpp"
#include "shell/context.hpp"

namespace ovantra::app {

// What App needs of a live room; room::Room behind the default resolver, a scripted room in tests.
class LiveRoom {
 public:
  virtual ~LiveRoom() = default;
  virtual Status connect() = 0;
  virtual Status disconnect() = 0;
};

// Resolves a room from its page address; the room reports to `listener`. room::Room::create by
// default.
using RoomResolver = std::function<Result<std::shared_ptr<LiveRoom>>(const std::string& url,
                                                                     std::shared_ptr<room::RoomListener> listener)>;

// The resolver that App uses in the program: room::Room::create with `settings`.
RoomResolver newRoomResolver(room::RoomSettings settings);

class App {
 public:
  // The program's App: rooms on `endpoints` with the built-in heartbeat, speech through
  // tts::ReadMsg on the same endpoints.
  explicit App(Endpoints endpoints = {});
  // Rooms come from `resolver`; `speak` replaces tts::ReadMsg when set (tests).
  App(Endpoints endpoints, RoomResolver resolver, SpeakFunction speak = {});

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

  shell::ContextPtr context() const;

 private:
  bool connectLocked(const std::string& config);
  std::shared_ptr<LiveRoom> currentRoomCopy() const;

  Endpoints endpoints;
  RoomResolver resolver;
  SpeakFunction speak;

  // Held for a whole Connect; only ever taken with try_lock.
  std::mutex connectLock;

  // Guards currentRoom and applicationContext: copied out under it, never used while holding it.
  mutable std::mutex stateMutex;
  std::shared_ptr<LiveRoom> currentRoom;
  shell::ContextPtr applicationContext;
};

}  // namespace ovantra::app
