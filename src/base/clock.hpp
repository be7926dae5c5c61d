#pragma once
// The time the program goes by. The speech queue waits for seconds (a reply's age, a combo's quiet
// time, a clip's playing time), the room's watchdog and the reconnect backoff too; tests move a
// ManualClock instead of sleeping.
// Both clocks are safe from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace ovantra {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  // The instant of the system's steady clock at which this clock shows `at`, for timed waits;
  // SteadyTime::max() for a clock that only moves when told to (it calls the listener then).
  virtual SteadyTime wakeTimeFor(SteadyTime at) const = 0;
  // Called whenever the clock jumps; replaces the previous listener, empty: none. Returns only
  // once no call of the previous listener is running, so its owner may go away afterwards.
  virtual void setListener(std::function<void()> listener) = 0;
};

// The system's steady clock.
class SteadyClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SteadyTime wakeTimeFor(SteadyTime at) const override { return at; }
  void setListener(std::function<void()>) override {}
};

// A clock that stands still until advanced.
class ManualClock final : public Clock {
 public:
  // Starts far from the steady clock's epoch, so that SteadyTime{} never looks recent.
  ManualClock() : time(SteadyTime{} + std::chrono::hours(1000)) {}

  SteadyTime now() const override { return time.load(); }
  SteadyTime wakeTimeFor(SteadyTime) const override { return SteadyTime::max(); }
  void setListener(std::function<void()> newListener) override {
    std::lock_guard lock(listenerMutex);
    listener = std::move(newListener);
  }

  void advance(Duration by) {
    time.store(time.load() + by);
    std::lock_guard lock(listenerMutex);
    if (listener) listener();
  }

 private:
  std::atomic<SteadyTime> time;
  std::mutex listenerMutex;  // held while the listener runs
  std::function<void()> listener;
};

}  // namespace ovantra
