// A room in the program, with the speech service slow, dead or hanging: the room's read loop
// never waits for speech, so it goes on reading, acknowledging and sending heartbeats whatever
// the service does.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "connect_proxy.hpp"
#include "fake_live.hpp"
#include "fake_speech.hpp"
#include "log/log.hpp"
#include "protobuf/frame.hpp"
#include "tts/sec_ms_gec.hpp"

namespace ovantra::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using testing::FakeSpeechOptions;
using testing::FakeSpeechService;
using Mode = FakeSpeechOptions::Mode;

const std::string kHeartbeat("\x3a\x02\x62\x68", 4);

struct ServiceCase {
  const char* name;
  Mode mode;
  std::chrono::milliseconds delay;
};

std::vector<testing::ReceivedFrame> framesOtherThanHeartbeats(const FakeLive& live) {
  std::vector<testing::ReceivedFrame> frames;
  for (auto& frame : live.receivedFrames()) {
    if (frame.data != kHeartbeat) frames.push_back(frame);
  }
  return frames;
}

std::size_t heartbeatCount(const FakeLive& live) {
  std::size_t n = 0;
  for (auto& frame : live.receivedFrames()) n += frame.data == kHeartbeat ? 1 : 0;
  return n;
}

TEST(RoomKeepsReading, WhateverTheSpeechServiceDoes) {
  const std::vector<ServiceCase> table = {
      {"slow", Mode::Slow, 400ms},
      {"dead", Mode::RefuseConnections, 0ms},
      {"hanging", Mode::Slow, 60s},  // sends some audio, then nothing until long after every limit
  };
  testing::ProxyEnvironment noProxy;  // no proxy of the machine's may stand between us and the fakes
  for (const ServiceCase& c : table) {
    SCOPED_TRACE(c.name);
    tts::resetClockSkewForTesting();
    tts::resetAcceptedTokenSchemeForTesting();
    FakeLive live;
    FakeSpeechOptions options;
    options.mode = c.mode;
    options.slowDelay = c.delay;
    FakeSpeechService speech(options);
    Endpoints endpoints;
    endpoints.wire = WireProfile::Legacy;
    endpoints.liveOrigin = live.origin();
    endpoints.pushHost = live.pushHost();
    endpoints.speechUrl = speech.url();
    endpoints.extraCaFile = live.caFile();  // both fakes serve the same test certificate
    room::RoomSettings roomSettings;
    roomSettings.endpoints = endpoints;
    roomSettings.heartbeatPeriod = 200ms;
    log::Capture quiet;
    {
      App app(endpoints, newRoomResolver(roomSettings));
      const nlohmann::json settings = {{"roomId", "123"}, {"voice", "zh-CN-XiaoxiaoNeural"}, {"chatMsg", "{{.Msg}}"}};
      const auto connectStarted = std::chrono::steady_clock::now();
      ASSERT_TRUE(app.Connect(settings.dump()));
      // The connect notice is waited for, but not for ever.
      EXPECT_LT(std::chrono::steady_clock::now() - connectStarted, 20s);

      constexpr int kFrames = 30;
      for (int i = 1; i <= kFrames; ++i) {
        const std::string chat = testing::chatPayload("Tom", "comment " + std::to_string(i));
        live.push(testing::buildPushFrame({{"WebcastChatMessage", chat}}, true, static_cast<uint64_t>(i), "x"));
      }
      // Every frame is acknowledged, in order, long before the service could have spoken them.
      const std::string lastAck = protobuf::buildAck(kFrames, "x");
      ASSERT_TRUE(live.waitUntil(
          [&] {
            auto frames = framesOtherThanHeartbeats(live);
            return !frames.empty() && frames.back().data == lastAck;
          },
          10s));
      auto acks = framesOtherThanHeartbeats(live);
      ASSERT_EQ(acks.size(), static_cast<std::size_t>(kFrames));
      for (int i = 1; i <= kFrames; ++i) EXPECT_EQ(acks[i - 1].data, protobuf::buildAck(i, "x")) << i;

      // Heartbeats go on while the speech service is busy (or gone).
      const std::size_t beats = heartbeatCount(live);
      EXPECT_TRUE(live.waitUntil([&] { return heartbeatCount(live) >= beats + 3; }, 10s));
      app.Disconnect();
    }
    EXPECT_TRUE(live.waitUntil([&] { return live.pushClientCount() == 0; }, 20s));
  }
}

}  // namespace
}  // namespace ovantra::app
