#include "room/recent_messages.hpp"

namespace ovantra::room {

RecentMessages::RecentMessages(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {
  seen.reserve(this->capacity);
}

bool RecentMessages::firstSight(std::uint64_t id) {
  if (id == 0) return true;
  std::lock_guard lock(mutex);
  if (!seen.insert(id).second) return false;
  order.push_back(id);
  if (order.size() > capacity) {
    seen.erase(order.front());
    order.pop_front();
  }
  return true;
}

}  // namespace ovantra::room
