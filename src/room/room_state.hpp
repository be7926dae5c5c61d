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

// Created → Connecting → Running → Stopped. A connect that fails goes back to Created (it may be
// tried again); a disconnect or retire in any phase ends in Stopped, for good.
enum class RoomPhase { Created, Connecting, Running, Stopped };

struct Room::State {
  std::string url;
  std::string ttwid;
  std::string internalId;
  std::string userUniqueId;  // current profile
  std::string givenSignature;  // from a given push address; empty: ask the signer
  std::shared_ptr<RoomListener> listener;  // never null
  RoomSettings settings;
  std::shared_ptr<SiteSession> site;  // never null: the settings' own, else a plain one

  // The phase and the connection change together, under phaseMutex, in moveTo only.
  mutable std::mutex phaseMutex;
  RoomPhase phase = RoomPhase::Created;
  std::shared_ptr<PushConnection> connection;  // set with the move to Running
  // Mirrors phase == Running for the threads' checks between frames and the heartbeat; written
  // by moveTo only.
  std::atomic<bool> running{false};

  // Reports go out one at a time: Connected before anything else, nothing after Stopped but the
  // Disconnected of a room that reported Connected. Recursive, since a listener may disconnect
  // the room from inside its report.
  std::recursive_mutex reportMutex;
  bool connectedReported = false;  // under reportMutex

  // Requested when the room stops (or by the stop token given to create): a connect still
  // signing or opening gives up.
  std::stop_source stopConnecting;
  std::optional<std::stop_callback<std::function<void()>>> forwardStop;
  std::thread ioThread;
  std::thread readThread;
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};

// The one place where a room changes phase: from `from` to `to`, when the room is in `from`
// (true). The move to Running stores `connection`; the move to Stopped hands the connection back
// through `connection`, for the caller to close.
bool moveTo(Room::State& room, RoomPhase from, RoomPhase to, std::shared_ptr<PushConnection>* connection = nullptr);

}  // namespace ovantra::room
