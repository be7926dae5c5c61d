#include "app/app.hpp"

#include <exception>
#include <utility>

#include "app/config_json.hpp"
#include "app/replies.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

// room::Room as App sees it.
class NetworkRoom final : public LiveRoom {
 public:
  explicit NetworkRoom(std::shared_ptr<room::Room> room) : room(std::move(room)) {}
  Status Connect(const std::string& webRoomId) override { return room->Connect(webRoomId); }
  Status Disconnect() override { return room->Disconnect(); }

 private:
  std::shared_ptr<room::Room> room;
};

}  // namespace

RoomResolver newRoomResolver(room::RoomSettings settings) {
  return [settings = std::move(settings)](const std::string& url, ReplyBuilders builders, const std::string& voice,
                                          shell::ContextPtr ctx) -> Result<std::shared_ptr<LiveRoom>> {
    auto resolved = room::NewRoom(url, std::move(builders.getEnterMsg), std::move(builders.getChatMsg),
                                  std::move(builders.getGiftMsg), std::move(builders.getLikeMsg), voice,
                                  std::move(ctx), settings);
    if (!resolved) return resolved.error();
    return std::shared_ptr<LiveRoom>(std::make_shared<NetworkRoom>(std::move(resolved).value()));
  };
}

App::App(Endpoints endpoints) : App(endpoints, room::RoomSettings{}) {}

App::App(Endpoints endpoints, room::RoomSettings roomSettings) : endpoints(std::move(endpoints)) {
  roomSettings.endpoints = this->endpoints;
  resolver = newRoomResolver(std::move(roomSettings));
}

App::App(Endpoints endpoints, RoomResolver resolver) : endpoints(std::move(endpoints)), resolver(std::move(resolver)) {}

bool App::Connect(const std::string& config) noexcept {
  std::unique_lock lock(connectLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  try {
    return connectLocked(config);
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; if something does (memory, a library), the page still gets
    // its answer and the next Connect starts from a released lock.
    try {
      log::console(e.what());
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool App::connectLocked(const std::string& config) {
  log::console(config);
  auto decoded = decodeRoomTtsConfig(config);
  if (!decoded || decoded.value().RoomId.empty()) return false;
  // The builders share the record and only read it, on the room's own thread, for as long as the
  // room lives.
  auto settings = std::make_shared<const RoomTtsConfig>(std::move(decoded).value());
  log::console("roomId: " + settings->RoomId);

  ReplyBuilders builders{makeEnterBuilder(settings), makeChatBuilder(settings), makeGiftBuilder(settings),
                         makeLikeBuilder(settings)};

  if (auto previous = currentRoomCopy()) {
    Status stopped = previous->Disconnect();
    if (!stopped) log::error(stopped.error().message);
  }

  std::string url = endpoints.liveOrigin + "/" + settings->RoomId;
  auto resolved = resolver(url, std::move(builders), settings->Voice, ctx());
  std::shared_ptr<LiveRoom> room = resolved ? resolved.value() : nullptr;
  {
    std::lock_guard guard(stateMutex);
    currentRoom = room;
  }
  if (!resolved) {
    log::console(resolved.error().message);
    return false;
  }
  if (!room) return false;  // a resolver that reports success without a room: nothing to connect

  Status connected = room->Connect(settings->RoomId);
  if (!connected) {
    log::console(connected.error().message);
    return false;
  }
  return true;
}

void App::Disconnect() noexcept {
  try {
    if (auto room = currentRoomCopy()) {
      (void)room->Disconnect();  // the outcome is not the page's concern
    }
  } catch (...) {
  }
}

std::string App::Greet(const std::string& name) noexcept {
  try {
    return "Hello " + name + ", It's show time!";
  } catch (...) {
    return {};
  }
}

void App::startup(shell::ContextPtr newContext) noexcept {
  std::lock_guard guard(stateMutex);
  context = std::move(newContext);
}

shell::ContextPtr App::ctx() const {
  std::lock_guard guard(stateMutex);
  return context;
}

std::shared_ptr<LiveRoom> App::currentRoomCopy() const {
  std::lock_guard guard(stateMutex);
  return currentRoom;
}

}  // namespace ovantra::app
