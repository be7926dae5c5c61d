#pragma once
// One streamer's Connect, from the click to the Disconnect: the first attempt on the page-call
// thread, then (when reconnecting is on) a supervisor thread that brings the room back after a
// drop, a dead connection or a refusal, with backoff, until the streamer disconnects.
//
// Every change of state goes to `report`, in order, never from two threads at once. A reconnect
// speaks nothing: the connect notice is spoken once, for the streamer's own Connect; the
// disconnect notice once, for the streamer's Disconnect of a session that was live.
//
// Threads: start() once, on the connecting thread; stop() from any thread, any number of times,
// also while start() runs (it then gives up promptly). stop() returns after the supervisor thread
// has ended. Nothing here throws out of start() or stop().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/live_room.hpp"
#include "base/result.hpp"
#include "room/room.hpp"
#include "base/clock.hpp"

namespace ovantra::app {

enum class Lifecycle { Idle, Connecting, Live, Reconnecting, Stopped, Failed };

// What the page shows: the state, why (failed, or the drop being recovered from), the reconnect
// attempt and the seconds until it, and since when (milliseconds since the Unix epoch).
struct RoomStatus {
  Lifecycle state = Lifecycle::Idle;
  std::string reason;
  int attempt = 0;
  int retryInSeconds = 0;
  std::int64_t since = 0;
};

const char* lifecycleName(Lifecycle state);
// {"state":"live","reason":"","attempt":0,"retryInSeconds":0,"since":1765000000000}
nlohmann::ordered_json roomStatusValue(const RoomStatus& status);
std::string roomStatusJson(const RoomStatus& status);

// The wait before reconnect attempt `attempt` (1, 2, ...): 1, 2, 4, 8, 16 s, then 30 s for every
// later one, each moved by `jitter` (from -1 to 1) times 20%.
std::chrono::milliseconds reconnectDelay(int attempt, double jitter);

struct RoomSessionOptions {
  RoomResolver resolver;
  std::string url;      // the room page
  std::string pushUrl;  // a pasted push address; empty: none
  // Hears the room's events; its connect notice is spoken for the first connect only.
  std::shared_ptr<room::RoomListener> listener;
  bool reconnect = true;
  std::shared_ptr<const Clock> clock;  // the backoff's time; null: the steady clock
  std::function<double()> jitter;               // from -1 to 1; null: random
  std::function<void(const RoomStatus&)> report;
  // Handed to every attempt's room (see RoomRequest); null: none.
  std::shared_ptr<room::RecentMessages> recentMessages;
  // Shared by every attempt: whether a verification window was shown already.
  std::shared_ptr<std::atomic<bool>> verificationShown = std::make_shared<std::atomic<bool>>(false);
};

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  explicit RoomSession(RoomSessionOptions options);
  ~RoomSession();
  RoomSession(const RoomSession&) = delete;
  RoomSession& operator=(const RoomSession&) = delete;

  // Resolves and connects the room: true when it is live. A first attempt that fails leaves the
  // session failed (or stopped, when stop() came meanwhile); it is not retried.
  bool start();

  // The streamer's Disconnect: ends every attempt and wait under way, disconnects the room (the
  // disconnect notice is spoken when the session was ever live) and reports stopped. Returns the
  // result of closing the room's connection.
  Status stop();

  // The program is ending: ends every attempt and wait under way like stop(), but closes the room
  // quietly (no notice, no report) and waits up to `limit` for its threads to end (true when they
  // did).
  bool end(std::chrono::milliseconds limit);

  // The room currently held, if any (tests).
  std::shared_ptr<LiveRoom> roomForTesting() const;

 private:
  // Starting → Live (the first attempt connected) ⇄ Recovering (the live room dropped, no new
  // one is live yet) → Stopped (by stop() or end(), from any phase, for good). Changed in
  // moveLocked only.
  enum class Phase { Starting, Live, Recovering, Stopped };

  class Listener;
  friend class Listener;

  // Moves from `from` to `to` (true), under `mutex`; Stopped is reached from any phase by halt().
  bool moveLocked(Phase from, Phase to);
  bool stoppedLocked() const { return phase == Phase::Stopped; }
  // Whether the session was live at some point (its connect notice has been spoken).
  bool everLiveLocked() const;
  // Marks the session stopped, ends the attempt or wait under way and joins the supervisor; false
  // when it was stopped already.
  bool halt();
  std::shared_ptr<LiveRoom> heldRoom() const;
  // One attempt: resolve, connect. The error says why it failed.
  Status attempt();
  void onLost(const std::string& reason);
  void supervise();
  // Waits until `delay` has passed on the clock, or until stopped (false).
  bool waitFor(std::chrono::milliseconds delay);
  void report(Lifecycle state, std::string reason = {}, int attempt = 0, int retryInSeconds = 0);

  RoomSessionOptions options;
  std::shared_ptr<const Clock> clock;
  std::stop_source stopping;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<LiveRoom> room;  // the room of the latest attempt
  std::uint64_t roomGeneration = 0;  // counts attempts; a lost report of an older room is stale
  std::optional<std::string> lost;  // the drop the supervisor has yet to handle
  Phase phase = Phase::Starting;
  Phase phaseWhenStopped = Phase::Starting;
  bool disconnectSpoken = false;  // the room itself reported the streamer's Disconnect
  std::thread supervisor;

  std::mutex reportMutex;  // reports go out one at a time, in order
  bool finalReported = false;  // after stopped, nothing more is reported
};

}  // namespace ovantra::app
