#include "shell/event_hub.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ovantra::shell {

std::string formatServerSentEvent(const std::string& name, const std::vector<std::string>& args) {
  // Compact JSON never holds a line break, so the data fits on one "data:" line. Invalid UTF-8 is
  // replaced rather than refused: the event still arrives.
  return formatServerSentEventJson(
      name, nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string formatServerSentEventJson(const std::string& name, const std::string& argumentsJson) {
  std::string safeName;
  for (char c : name) safeName += (c == '\n' || c == '\r') ? ' ' : c;
  std::string data;
  for (char c : argumentsJson) {
    if (c != '\n' && c != '\r') data += c;
  }
  return "event: " + safeName + "\ndata: " + data + "\n\n";
}

void EventHub::emit(const std::string& name, const std::vector<std::string>& args) {
  deliver(formatServerSentEvent(name, args));
}

void EventHub::emitJson(const std::string& name, const std::string& argumentsJson) {
  deliver(formatServerSentEventJson(name, argumentsJson));
}

void EventHub::deliver(const std::string& event) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mutex);
    targets = subscribers;
  }
  for (const auto& subscriber : targets) {
    std::lock_guard lock(subscriber->mutex);
    if (subscriber->ended) continue;
    if (subscriber->queue.size() >= kQueueLimit) {
      // A page that reads this slowly is gone or stuck; dropping it keeps emit() from waiting.
      subscriber->ended = true;
      subscriber->queue.clear();
    } else {
      subscriber->queue.push_back(event);
    }
    subscriber->ready.notify_one();
  }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  std::lock_guard lock(mutex);
  if (closed) return nullptr;
  auto subscriber = std::make_shared<Subscriber>();
  subscribers.push_back(subscriber);
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex);
  subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), subscriber), subscribers.end());
}

EventHub::Next EventHub::next(Subscriber& subscriber, std::string& chunk, std::chrono::milliseconds timeout) {
  std::unique_lock lock(subscriber.mutex);
  subscriber.ready.wait_for(lock, timeout, [&] { return subscriber.ended || !subscriber.queue.empty(); });
  if (subscriber.ended) return Next::End;
  if (subscriber.queue.empty()) return Next::Idle;
  chunk = std::move(subscriber.queue.front());
  subscriber.queue.pop_front();
  return Next::Event;
}

void EventHub::close() {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mutex);
    closed = true;
    targets.swap(subscribers);
  }
  for (const auto& subscriber : targets) {
    std::lock_guard lock(subscriber->mutex);
    subscriber->ended = true;
    subscriber->ready.notify_all();
  }
}

std::size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mutex);
  return subscribers.size();
}

}  // namespace ovantra::shell
