// The event streams' hub: the text of an event, and that emitting never waits for a reader.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/event_hub.hpp"

namespace ovantra::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHubTest, FormatsServerSentEvents) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> table = {
      {"message-change", {"a.mp3"}, "event: message-change\ndata: [\"a.mp3\"]\n\n"},
      {"x", {}, "event: x\ndata: []\n\n"},
      {"x", {"line\nbreak", "q\"uote"}, "event: x\ndata: [\"line\\nbreak\",\"q\\\"uote\"]\n\n"},
      {"two\nlines", {"a"}, "event: two lines\ndata: [\"a\"]\n\n"},
      {"x", {"\xff"}, "event: x\ndata: [\"\xef\xbf\xbd\"]\n\n"},
  };
  for (const auto& [name, args, want] : table) EXPECT_EQ(formatServerSentEvent(name, args), want);
}

TEST(EventHubTest, DeliversToEverySubscriberInOrder) {
  EventHub hub;
  auto first = hub.subscribe();
  auto second = hub.subscribe();
  hub.emit("a", {"1"});
  hub.emit("b", {"2"});
  for (auto* subscriber : {first.get(), second.get()}) {
    std::string chunk;
    ASSERT_EQ(hub.next(*subscriber, chunk, 1s), EventHub::Next::Event);
    EXPECT_EQ(chunk, "event: a\ndata: [\"1\"]\n\n");
    ASSERT_EQ(hub.next(*subscriber, chunk, 1s), EventHub::Next::Event);
    EXPECT_EQ(chunk, "event: b\ndata: [\"2\"]\n\n");
    EXPECT_EQ(hub.next(*subscriber, chunk, 10ms), EventHub::Next::Idle);
  }
  hub.unsubscribe(first);
  EXPECT_EQ(hub.subscriberCount(), 1u);
}

TEST(EventHubTest, ASubscriberThatFallsBehindIsEndedWithoutHoldingUpOthers) {
  EventHub hub;
  auto slow = hub.subscribe();
  auto quick = hub.subscribe();
  std::string chunk;
  for (std::size_t i = 0; i < EventHub::kQueueLimit * 2; ++i) {
    hub.emit("e", {std::to_string(i)});
    ASSERT_EQ(hub.next(*quick, chunk, 1s), EventHub::Next::Event);
    EXPECT_EQ(chunk, "event: e\ndata: [\"" + std::to_string(i) + "\"]\n\n");
  }
  EXPECT_EQ(hub.next(*slow, chunk, 10ms), EventHub::Next::End);
}

TEST(EventHubTest, CloseEndsWaitingStreamsAndRefusesNewOnes) {
  EventHub hub;
  auto subscriber = hub.subscribe();
  EventHub::Next got = EventHub::Next::Idle;
  std::thread reader([&] {
    std::string chunk;
    got = hub.next(*subscriber, chunk, 60s);
  });
  std::this_thread::sleep_for(20ms);
  hub.close();
  reader.join();  // returns at once, not after 60 s
  EXPECT_EQ(got, EventHub::Next::End);
  EXPECT_EQ(hub.subscribe(), nullptr);
  hub.emit("late", {"x"});  // no subscribers: nothing to do, nothing to wait for
}

TEST(EventHubTest, EmitThroughTheContextInterface) {
  auto hub = std::make_shared<EventHub>();
  app::PageEventsPtr ctx = hub;
  auto subscriber = hub->subscribe();
  app::emit(ctx, "message-change", {"a.mp3"});
  std::string chunk;
  ASSERT_EQ(hub->next(*subscriber, chunk, 1s), EventHub::Next::Event);
  EXPECT_EQ(chunk, "event: message-change\ndata: [\"a.mp3\"]\n\n");
  app::emit(nullptr, "message-change", {"a.mp3"});  // the empty context does nothing
}

}  // namespace
}  // namespace ovantra::shell
