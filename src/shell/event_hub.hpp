#pragma once
// EventHub: the application context of the page server. emit() turns each event into a
// Server-Sent Event and hands it to every subscribed event stream.
//
// Threads: emit() may be called from any thread and never waits for a page: each subscriber has
// a bounded queue of its own, and a subscriber whose queue overflows is ended (its page's
// EventSource connects again). subscribe(), next() and close() are called from the server's
// connection threads; close() ends every stream, including those waiting in next().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/page_events.hpp"

namespace ovantra::shell {

// "event: <name>\ndata: <JSON array of args>\n\n"
std::string formatServerSentEvent(const std::string& name, const std::vector<std::string>& args);
// The same with the data given as JSON text; a line break in it would end the event early, so
// it is taken out (compact JSON has none).
std::string formatServerSentEventJson(const std::string& name, const std::string& argumentsJson);

class EventHub final : public app::PageEvents {
 public:
  static constexpr std::size_t kQueueLimit = 256;

  class Subscriber {
   private:
    friend class EventHub;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool ended = false;
  };

  enum class Next { Event, Idle, End };

  void emit(const std::string& name, const std::vector<std::string>& args) override;
  void emitJson(const std::string& name, const std::string& argumentsJson) override;

  // A new subscriber, or null once the hub is closed.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  // Waits up to `timeout` for the subscriber's next event: Event (the text is in `chunk`), Idle
  // when nothing came, End when the hub closed or the subscriber fell too far behind.
  Next next(Subscriber& subscriber, std::string& chunk, std::chrono::milliseconds timeout);

  // Ends every stream; later subscribe() calls get null.
  void close();

  std::size_t subscriberCount() const;

 private:
  void deliver(const std::string& event);

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  bool closed = false;
};

}  // namespace ovantra::shell
