#pragma once
// The inside of a Room, shared by room.cpp and dispatch.cpp. Not part of the module's interface.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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
  std::string Url;
  std::string Ttwid;
  std::string RoomStore;  // never filled: the room page is not asked for it
  std::string RoomId;
  std::string RoomTitle;  // never filled: the room page is not asked for it
  std::shared_ptr<PushConnection> wsConnect;  // set once by Connect, under connectMutex
  std::atomic<bool> running{false};
  EnterBuilder getEnterMsg;
  ChatBuilder getChatMsg;
  GiftBuilder getGiftMsg;
  LikeBuilder getLikeMsg;
  std::string Voice;
  shell::ContextPtr ctx;

  RoomSettings settings;  // speak is always set (the default speaks through tts::ReadMsg)
  std::mutex connectMutex;
  bool connectStarted = false;
  std::thread ioThread;
  std::thread readThread;
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
};

}  // namespace ovantra::room
