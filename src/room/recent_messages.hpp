#pragma once
// The ids of the messages a room session has handled lately, so that a message the service
// pushes again (in the same frame, in a later one, or after a reconnect) is handled once. One
// per Connect: a room session's rooms share it, and a new Connect starts with a new one.
// Safe from any thread.

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace ovantra::room {

class RecentMessages {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  explicit RecentMessages(std::size_t capacity = kDefaultCapacity);

  // True the first time `id` is seen among the last `capacity` ids, and remembers it; false for
  // a repeat. Id 0 (a message without an id) is always new and never remembered.
  bool firstSight(std::uint64_t id);

 private:
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<std::uint64_t> order;  // oldest first
  std::unordered_set<std::uint64_t> seen;
};

}  // namespace ovantra::room
