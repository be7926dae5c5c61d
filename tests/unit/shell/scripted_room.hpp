#pragma once
// An App whose rooms are scripted, for the shell's tests: Connect can be held at a gate.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.hpp"
#include "gate.hpp"

namespace ovantra::testing {

class ScriptedRooms {
 public:
  std::atomic<int> resolved{0};
  std::atomic<int> disconnects{0};
  std::atomic<bool> holdResolve{false};
  std::atomic<bool> resolving{false};
  Gate gate;

  app::RoomResolver resolver() {
    return [this](const app::RoomRequest&,
                  std::shared_ptr<room::RoomListener> listener) -> Result<std::shared_ptr<app::LiveRoom>> {
      resolving = true;
      if (holdResolve) gate.wait();
      {
        std::lock_guard lock(mutex);
        lastListener = std::move(listener);
      }
      ++resolved;
      return std::shared_ptr<app::LiveRoom>(std::make_shared<Room>(*this));
    };
  }

  // Where the last resolved room reports its events: a test plays the room with it.
  std::shared_ptr<room::RoomListener> listener() {
    std::lock_guard lock(mutex);
    return lastListener;
  }

 private:
  std::mutex mutex;
  std::shared_ptr<room::RoomListener> lastListener;

  class Room : public app::LiveRoom {
   public:
    explicit Room(ScriptedRooms& owner) : owner(owner) {}
    Status connect() override { return {}; }
    Status disconnect() override {
      ++owner.disconnects;
      return {};
    }

   private:
    ScriptedRooms& owner;
  };
};

}  // namespace ovantra::testing
