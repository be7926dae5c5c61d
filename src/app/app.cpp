#include "app/app.hpp"

#include <exception>
#include <utility>

#include "app/config_json.hpp"
#include "app/replies.hpp"
#include "log/log.hpp"
#include "speech/service_synthesizer.hpp"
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

std::shared_ptr<speech::SpeechQueue> newQueue(speech::Synthesizer synthesize, speech::QueuePolicy policy,
                                              std::shared_ptr<ClipPublisher> publisher) {
  speech::SpeechQueueOptions options;
  options.policy = policy;
  options.synthesize = std::move(synthesize);
  options.sink = std::move(publisher);
  return std::make_shared<speech::SpeechQueue>(std::move(options));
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

App::App(Endpoints endpoints, room::Signer signer)
    : App(endpoints, newRoomResolver(room::RoomSettings{endpoints, std::chrono::seconds(10), std::move(signer)})) {}

App::App(Endpoints endpoints, RoomResolver resolver, speech::Synthesizer synthesize, speech::QueuePolicy policy)
    : endpoints(std::move(endpoints)),
      resolver(std::move(resolver)),
      publisher(std::make_shared<ClipPublisher>(tts::kAudioFileName)) {
  if (!synthesize) synthesize = speech::serviceSynthesizer(tts::speechSettingsFrom(this->endpoints));
  queue = newQueue(std::move(synthesize), policy, publisher);
}

// The queue goes first: its worker may still be delivering to the publisher.
App::~App() { queue.reset(); }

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

  if (CurrentRoom previous = currentRoomCopy(); previous.room) {
    Status stopped = stop(previous);
    if (!stopped) log::error(stopped.error().message);
  }

  const speech::SourceId source = ++lastSource;
  auto responder = std::make_shared<Responder>(std::move(replies), settings.voice, settings.roomId, queue, source);
  auto resolved = resolver(endpoints.liveOrigin + "/" + settings.roomId, std::move(responder));
  std::shared_ptr<LiveRoom> room = resolved ? resolved.value() : nullptr;
  {
    std::lock_guard guard(stateMutex);
    currentRoom = CurrentRoom{room, source};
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
    if (CurrentRoom current = currentRoomCopy(); current.room) {
      (void)stop(current);  // the outcome is not the page's concern
    }
  } catch (...) {
  }
}

Status App::stop(const CurrentRoom& current) {
  Status stopped = current.room->disconnect();
  queue->closeSource(current.source);
  return stopped;
}

std::string App::Greet(const std::string& name) noexcept {
  try {
    return "Hello " + name + ", It's show time!";
  } catch (...) {
    return {};
  }
}

void App::PlaybackStarted(speech::ClipId id) noexcept {
  try {
    queue->playbackStarted(id);
  } catch (...) {
  }
}

void App::PlaybackEnded(speech::ClipId id) noexcept {
  try {
    queue->playbackEnded(id);
  } catch (...) {
  }
}

void App::SkipCurrent() noexcept {
  try {
    (void)queue->skipCurrent();
  } catch (...) {
  }
}

void App::ClearQueue() noexcept {
  try {
    queue->clearQueue();
  } catch (...) {
  }
}

void App::setPageSubscribed(bool subscribed) noexcept {
  try {
    queue->setPageSubscribed(subscribed);
  } catch (...) {
  }
}

std::shared_ptr<const std::string> App::clip(speech::ClipId id) const noexcept {
  try {
    return publisher->clip(id);
  } catch (...) {
    return nullptr;
  }
}

void App::startup(shell::ContextPtr newContext) noexcept { publisher->setContext(std::move(newContext)); }

shell::ContextPtr App::context() const { return publisher->context(); }

App::CurrentRoom App::currentRoomCopy() const {
  std::lock_guard guard(stateMutex);
  return currentRoom;
}

}  // namespace ovantra::app
