#include "app/app.hpp"

#include <exception>
#include <utility>

#include "app/config_json.hpp"
#include "app/replies.hpp"
#include "log/log.hpp"
#include "tts/tts.hpp"

namespace ovantra::app {
namespace {

// room::Room as App sees it.
class NetworkRoom final : public LiveRoom {
 public:
  explicit NetworkRoom(std::shared_ptr<room::Room> room) : room(std::move(room)) {}
  Status connect() override { return room->connect(); }
  Status disconnect() override { return room->disconnect(); }

 private:
  std::shared_ptr<room::Room> room;
};

SpeakFunction readAloud(const Endpoints& endpoints) {
  return [speech = tts::speechSettingsFrom(endpoints)](const std::string& text, const std::string& voice) {
    tts::ReadMsg(text, voice, speech);
  };
}

}  // namespace

RoomResolver newRoomResolver(room::RoomSettings settings) {
  return
      [settings = std::move(settings)](
          const std::string& url, std::shared_ptr<room::RoomListener> listener) -> Result<std::shared_ptr<LiveRoom>> {
        auto created = room::Room::create(url, std::move(listener), settings);
        if (!created) return created.error();
        return std::shared_ptr<LiveRoom>(std::make_shared<NetworkRoom>(std::move(created).value()));
      };
}

App::App(Endpoints endpoints)
    : endpoints(endpoints), resolver(newRoomResolver(room::RoomSettings{endpoints})), speak(readAloud(endpoints)) {}

App::App(Endpoints endpoints, RoomResolver resolver, SpeakFunction speak)
    : endpoints(std::move(endpoints)), resolver(std::move(resolver)), speak(std::move(speak)) {
  if (!this->speak) this->speak = readAloud(this->endpoints);
}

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
  if (!decoded || decoded.value().roomId.empty()) return false;
  const RoomTtsConfig& settings = decoded.value();
  log::console("roomId: " + settings.roomId);

  // The templates are parsed here, once for the whole life of the room.
  Replies replies(settings);

  if (auto previous = currentRoomCopy()) {
    Status stopped = previous->disconnect();
    if (!stopped) log::error(stopped.error().message);
  }

  auto responder = std::make_shared<Responder>(std::move(replies), settings.voice, settings.roomId, speak, context());
  auto resolved = resolver(endpoints.liveOrigin + "/" + settings.roomId, std::move(responder));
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

  Status connected = room->connect();
  if (!connected) {
    log::console(connected.error().message);
    return false;
  }
  return true;
}

void App::Disconnect() noexcept {
  try {
    if (auto room = currentRoomCopy()) {
      (void)room->disconnect();  // the outcome is not the page's concern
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
  applicationContext = std::move(newContext);
}

shell::ContextPtr App::context() const {
  std::lock_guard guard(stateMutex);
  return applicationContext;
}

std::shared_ptr<LiveRoom> App::currentRoomCopy() const {
  std::lock_guard guard(stateMutex);
  return currentRoom;
}

}  // namespace ovantra::app
