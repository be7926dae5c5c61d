#pragma once
// The inside of a Room, shared by room.cpp and its tests. Not part of the module's interface.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "room/push_connection.hpp"
#include "room/room.hpp"

namespace ovantra::room {

// Counts the room's live threads. Separate from the room because a thread still reports its
// end after it has let go of the room (which may be destroyed by that).
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  int live = 0;
};

struct Room::State {
  std::string url;
  std::string ttwid;
  std::string internalId;
  std::string userUniqueId;  // current profile
  std::string givenSignature;  // from a given push address; empty: ask the signer
  std::shared_ptr<RoomListener> listener;  // never null
  RoomSettings settings;

  std::shared_ptr<PushConnection> connection;  // set once by connect, under connectMutex
  std::atomic<bool> running{false};
  // Requested by disconnect (or by the stop token given to create): a connect still signing or
  // opening gives up.
  std::stop_source stopConnecting;
  std::optional<std::stop_callback<std::function<void()>>> forwardStop;
  std::mutex connectMutex;
  bool connectStarted = false;
  std::thread ioThread;
  std::thread readThread;
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};

}  // namespace ovantra::room
