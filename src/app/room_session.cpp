#include "app/room_session.hpp"

#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "app/live_room.hpp"
#include "log/log.hpp"

namespace ovantra::app {

const char* lifecycleName(Lifecycle state) {
  switch (state) {
    case Lifecycle::Idle:
      return "idle";
    case Lifecycle::Connecting:
      return "connecting";
    case Lifecycle::Live:
      return "live";
    case Lifecycle::Reconnecting:
      return "reconnecting";
    case Lifecycle::Stopped:
      return "stopped";
    case Lifecycle::Failed:
      return "failed";
  }
  return "idle";
}

nlohmann::ordered_json roomStatusValue(const RoomStatus& status) {
  nlohmann::ordered_json json;
  json["state"] = lifecycleName(status.state);
  json["reason"] = status.reason;
  json["attempt"] = status.attempt;
  json["retryInSeconds"] = status.retryInSeconds;
  json["since"] = status.since;
  return json;
}

std::string roomStatusJson(const RoomStatus& status) {
  // Reasons come from the network (a refusal's words): never let a bad byte fail the dump.
  return roomStatusValue(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::milliseconds reconnectDelay(int attempt, double jitter) {
  static constexpr int kSteps[] = {1, 2, 4, 8, 16};
  const int seconds = attempt >= 1 && attempt <= 5 ? kSteps[attempt - 1] : 30;
  if (jitter < -1) jitter = -1;
  if (jitter > 1) jitter = 1;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 * (1.0 + 0.2 * jitter)));
}

// What the room reports, passed on to the session's listener, except what only the session may
// decide: a reconnect's Connected speaks no notice, and a drop goes to the supervisor.
class RoomSession::Listener final : public room::RoomListener {
 public:
  Listener(std::weak_ptr<RoomSession> session, std::shared_ptr<room::RoomListener> inner, std::uint64_t generation)
      : session(std::move(session)), inner(std::move(inner)), generation(generation) {}

  void onChat(const room::ChatEvent& event) override { inner->onChat(event); }
  void onGift(const room::GiftEvent& event) override { inner->onGift(event); }
  void onLike(const room::LikeEvent& event) override { inner->onLike(event); }
  void onMember(const room::MemberEvent& event) override { inner->onMember(event); }

  void onStateChanged(room::RoomState state, std::string reason) override {
    std::shared_ptr<RoomSession> owner = session.lock();
    switch (state) {
      case room::RoomState::Connected: {
        bool first = true;
        if (owner) {
          std::lock_guard lock(owner->mutex);
          first = !owner->everLiveLocked();
        }
        if (first) inner->onStateChanged(state, std::move(reason));
        break;
      }
      case room::RoomState::Lost:
        if (owner) {
          {
            std::lock_guard lock(owner->mutex);
            if (generation != owner->roomGeneration) return;  // an older room's late word
          }
          owner->onLost(reason);
        }
        break;
      case room::RoomState::Disconnected:
        if (owner) {
          std::lock_guard lock(owner->mutex);
          owner->disconnectSpoken = true;
        }
        inner->onStateChanged(state, std::move(reason));
        break;
    }
  }

 private:
  std::weak_ptr<RoomSession> session;
  std::shared_ptr<room::RoomListener> inner;
  const std::uint64_t generation;
};

RoomSession::RoomSession(RoomSessionOptions sessionOptions) : options(std::move(sessionOptions)) {
  clock = options.clock ? options.clock : std::make_shared<SteadyClock>();
  if (!options.jitter) {
    options.jitter = [random = std::make_shared<std::mt19937>(std::random_device{}()),
                      mutex = std::make_shared<std::mutex>()] {
      std::lock_guard lock(*mutex);
      return std::uniform_real_distribution<double>(-1.0, 1.0)(*random);
    };
  }
}

RoomSession::~RoomSession() {
  // stop() joins; a session dropped without it must not leave a joinable thread behind.
  if (supervisor.joinable()) {
    if (supervisor.get_id() == std::this_thread::get_id()) {
      supervisor.detach();
    } else {
      stopping.request_stop();
      {
        std::lock_guard lock(mutex);
        phase = Phase::Stopped;
      }
      changed.notify_all();
      supervisor.join();
    }
  }
}

bool RoomSession::moveLocked(Phase from, Phase to) {
  if (phase != from) return false;
  phase = to;
  return true;
}

bool RoomSession::everLiveLocked() const {
  const Phase seen = phase == Phase::Stopped ? phaseWhenStopped : phase;
  return seen == Phase::Live || seen == Phase::Recovering;
}

std::shared_ptr<LiveRoom> RoomSession::heldRoom() const {
  std::lock_guard lock(mutex);
  return room;
}

std::shared_ptr<LiveRoom> RoomSession::roomForTesting() const { return heldRoom(); }

void RoomSession::report(Lifecycle state, std::string reason, int attempt, int retryInSeconds) {
  std::lock_guard lock(reportMutex);
  if (finalReported) return;
  if (state == Lifecycle::Stopped) finalReported = true;
  RoomStatus status;
  status.state = state;
  status.reason = std::move(reason);
  status.attempt = attempt;
  status.retryInSeconds = retryInSeconds;
  status.since = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  if (options.report) options.report(status);
}

Status RoomSession::attempt() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex);
    if (stoppedLocked()) return connectCancelled();
    generation = ++roomGeneration;
    room = nullptr;
  }
  RoomRequest request;
  request.url = options.url;
  request.pushUrl = options.pushUrl;
  request.stop = stopping.get_token();
  request.watchdog = options.reconnect;
  request.recentMessages = options.recentMessages;
  request.verificationShown = options.verificationShown;
  // The page's status line says why the attempt is taking so long.
  request.onVerificationWait = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->report(Lifecycle::Connecting, room::kVerificationWaitReason);
  };
  auto listener = std::make_shared<Listener>(weak_from_this(), options.listener, generation);
  Result<std::shared_ptr<LiveRoom>> resolved = options.resolver(request, listener);
  if (!resolved) return resolved.error();
  std::shared_ptr<LiveRoom> made = resolved.value();
  if (!made) return Error{"no room"};  // a resolver that reports success without a room
  {
    std::lock_guard lock(mutex);
    if (stoppedLocked()) {
      made->retire();
      return connectCancelled();
    }
    room = made;
  }
  return made->connect();
}

bool RoomSession::start() {
  try {
    report(Lifecycle::Connecting);
    Status connected = attempt();
    if (!connected) {
      log::console(connected.error().message);
      bool wasStopped;
      {
        std::lock_guard lock(mutex);
        wasStopped = stoppedLocked();
      }
      if (!wasStopped) report(Lifecycle::Failed, connected.error().message);
      return false;
    }
    {
      std::lock_guard lock(mutex);
      // Stopped meanwhile: stop() disconnected it, or is about to.
      if (!moveLocked(Phase::Starting, Phase::Live)) return false;
    }
    report(Lifecycle::Live);
    std::lock_guard lock(mutex);
    if (stoppedLocked()) return false;
    if (options.reconnect) {
      supervisor = std::thread([self = shared_from_this()] { self->supervise(); });
    } else if (lost) {
      // Dropped before this report: nothing will bring it back.
      report(Lifecycle::Failed, "连接已断开: " + *lost);
    }
    return true;
  } catch (const std::exception& e) {
    log::console(e.what());
    report(Lifecycle::Failed, e.what());
    return false;
  }
}

void RoomSession::onLost(const std::string& reason) {
  bool reconnect;
  bool live;
  {
    std::lock_guard lock(mutex);
    if (stoppedLocked()) return;
    lost = reason;
    reconnect = options.reconnect;
    live = everLiveLocked();
  }
  changed.notify_all();
  // Without reconnecting the room stays as it is (a later Disconnect still closes it and speaks);
  // the page is told that it went quiet.
  if (!reconnect && live) report(Lifecycle::Failed, "连接已断开: " + reason);
}

bool RoomSession::waitFor(std::chrono::milliseconds delay) {
  const SteadyTime deadline = clock->now() + delay;
  std::unique_lock lock(mutex);
  for (;;) {
    if (stoppedLocked()) return false;
    if (clock->now() >= deadline) return true;
    // A manual clock (tests) moves without a wake-up of its own: look again every 50 ms.
    auto wake = std::min(clock->wakeTimeFor(deadline), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    changed.wait_until(lock, wake);
  }
}

void RoomSession::supervise() {
  try {
    for (;;) {
      std::string reason;
      std::shared_ptr<LiveRoom> dropped;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stoppedLocked() || lost.has_value(); });
        if (!moveLocked(Phase::Live, Phase::Recovering)) return;  // stopped
        reason = std::move(*lost);
        lost.reset();
        dropped = room;
      }
      // The dropped room is closed quietly: its threads end, and nothing is spoken.
      if (dropped) dropped->retire();
      log::line("直播连接断开: " + reason);
      for (int attemptNumber = 1;; ++attemptNumber) {
        const auto delay = reconnectDelay(attemptNumber, options.jitter());
        const int seconds = static_cast<int>((delay.count() + 999) / 1000);
        report(Lifecycle::Reconnecting, reason, attemptNumber, seconds);
        log::line("重连: 第" + std::to_string(attemptNumber) + "次, " + std::to_string(delay.count()) + " 毫秒后");
        if (!waitFor(delay)) return;
        log::line("重连: 第" + std::to_string(attemptNumber) + "次尝试");
        Status connected = attempt();
        if (connected) {
          {
            std::lock_guard lock(mutex);
            if (!moveLocked(Phase::Recovering, Phase::Live)) return;  // stopped meanwhile
          }
          report(Lifecycle::Live);
          log::line("重连成功");
          break;
        }
        {
          std::lock_guard lock(mutex);
          if (stoppedLocked()) return;
          // The failed room is not a drop to recover from: the next step of the backoff is.
          lost.reset();
        }
        reason = connected.error().message;
        log::line("重连失败: " + reason);
      }
    }
  } catch (const std::exception& e) {
    log::line(std::string("reconnect: ") + e.what());
  }
}

bool RoomSession::halt() {
  {
    std::lock_guard lock(mutex);
    if (stoppedLocked()) return false;
    phaseWhenStopped = phase;
    phase = Phase::Stopped;
  }
  stopping.request_stop();
  changed.notify_all();
  if (supervisor.joinable() && supervisor.get_id() != std::this_thread::get_id()) supervisor.join();
  return true;
}

Status RoomSession::stop() {
  Status closed;
  try {
    if (!halt()) {
      // Again: the room decides (a stopped room does nothing).
      std::shared_ptr<LiveRoom> current = heldRoom();
      if (current) return current->disconnect();
      return {};
    }
    std::shared_ptr<LiveRoom> current;
    bool live;
    {
      std::lock_guard lock(mutex);
      current = room;
      live = everLiveLocked();
    }
    if (current) closed = current->disconnect();
    bool spoken, between;
    {
      std::lock_guard lock(mutex);
      spoken = disconnectSpoken;
      between = phaseWhenStopped == Phase::Recovering || lost.has_value();
    }
    // Between two attempts there is no running room to speak the notice for; the streamer still
    // hears that the room is disconnected.
    if (live && between && !spoken) options.listener->onStateChanged(room::RoomState::Disconnected, {});
    report(Lifecycle::Stopped);
  } catch (const std::exception& e) {
    log::line(std::string("disconnect: ") + e.what());
  }
  return closed;
}

bool RoomSession::end(std::chrono::milliseconds limit) {
  try {
    halt();
    std::shared_ptr<LiveRoom> current = heldRoom();
    if (!current) return true;
    current->retire();
    return current->waitForThreadsToEnd(limit);
  } catch (const std::exception& e) {
    log::line(std::string("end: ") + e.what());
    return false;
  }
}

}  // namespace ovantra::app
