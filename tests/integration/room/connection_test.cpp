// The push connection against the fake live site: handshake, heartbeats, acknowledgements, the
// read loop, disconnecting and dropped connections.

#include <future>

#include "protobuf/frame.hpp"
#include "room_test_support.hpp"
#include "test_support.hpp"

namespace ovantra::room::testing {
namespace {

using ovantra::testing::buildPushFrame;
using ovantra::testing::chatPayload;
using ovantra::testing::CloseMode;
using ovantra::testing::encodeFrame;
using ovantra::testing::FakeLiveOptions;
using ovantra::testing::giftPayload;
using ovantra::testing::likePayload;
using ovantra::testing::memberPayload;
using ovantra::testing::PushMessage;

PushMessage chat(std::optional<std::string> nick, const std::string& content) {
  return {"WebcastChatMessage", chatPayload(std::move(nick), content)};
}

TEST_F(RoomTest, HandshakeIsExactlyWhatTheServiceExpects) {
  connect();
  auto handshakes = fake.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const std::string port = std::to_string(fake.port());
  EXPECT_EQ(handshakes[0].target,
            "/webcast/im/push/v2/?app_name=douyin_web&version_code=180800&webcast_sdk_version=1.3.0"
            "&update_version_code=1.3.0&compress=gzip&internal_ext=internal_src:dim|wss_push_room_id:456"
            "|wss_push_did:456|dim_log_id:202302171547011A160A7BAA76660E13ED|fetch_time:1676620021641|seq:1"
            "|wss_info:0-1676620021641-0-0|wrds_kvs:WebcastRoomStatsMessage-1676620020691146024"
            "_WebcastRoomRankMessage-1676619972726895075_AudienceGiftSyncData-1676619980834317696"
            "_HighlightContainerSyncData-2&cursor=t-1676620021641_r-1_d-1_u-1_h-1&host=https://127.0.0.1:" +
                port +
                "&aid=6383&live_id=1&did_rule=3&debug=false&endpoint=live_pc&support_wrds=1"
                "&im_path=/webcast/im/fetch/&user_unique_id=456&device_platform=web&cookie_enabled=true"
                "&screen_width=1440&screen_height=900&browser_language=zh&browser_platform=MacIntel"
                "&browser_name=Mozilla&browser_version=5.0%20(Macintosh;%20Intel%20Mac%20OS%20X%2010_15_7)"
                "%20AppleWebKit/537.36%20(KHTML,%20like%20Gecko)%20Chrome/110.0.0.0%20Safari/537.36"
                "&browser_online=true&tz_name=Asia/Shanghai&identity=audience&room_id=456&heartbeatDuration=0"
                "&signature=" +
                kPushSignature);
  std::vector<std::string> names;
  for (const auto& [name, value] : handshakes[0].headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Cookie", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade", "User-Agent"}));
  EXPECT_EQ(handshakes[0].header("Cookie"), "ttwid=" + FakeLiveOptions{}.ttwid);
  EXPECT_EQ(handshakes[0].header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/108.0.0.0 Safari/537.36");
  EXPECT_EQ(handshakes[0].header("Host"), "127.0.0.1:" + port);
}

TEST_F(RoomTest, ConnectAnnouncesItselfOnceAfterTheNotice) {
  connect();
  EXPECT_TRUE(room->running());
  EXPECT_EQ(speech.all(), (std::vector<Utterance>{{"已连接到房间123", "zh-CN-XiaoxiaoNeural", 0}}));
  EXPECT_EQ(context->all(), std::vector<std::string>{"message-change a.mp3"});
  ASSERT_TRUE(signal.waitUntil([&] { return consoleLines().size() >= 2; }));
  auto console = consoleLines();
  EXPECT_EQ(console[0], "r.RoomId 456");
  EXPECT_EQ(console[1], "running: true");
  EXPECT_EQ(logLines(), std::vector<std::string>{"101"});
}

TEST_F(RoomTest, WithoutTtwidTheCookieIsEmpty) {
  fake.setPage("/123", {200, ovantra::testing::FakeLive::defaultPage("456"), {"other=1"}, ""});
  connect();
  ASSERT_EQ(fake.handshakes().size(), 1u);
  EXPECT_EQ(fake.handshakes()[0].header("Cookie"), "ttwid=");
}

class RefusedHandshake : public RoomTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedHandshake, LeavesTheRoomCreatedAndQuiet) {
  fake.setHandshakeStatus(GetParam());
  Result<std::shared_ptr<Room>> made = makeRoom();
  ASSERT_TRUE(made.ok());
  room = made.value();
  Status connected = room->connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().message.find("status " + std::to_string(GetParam())), std::string::npos)
      << connected.error().message;
  EXPECT_FALSE(room->running());
  EXPECT_EQ(consoleLines(), std::vector<std::string>{"r.RoomId 456"});
  EXPECT_TRUE(capture->err().empty());
  EXPECT_TRUE(speech.all().empty());
  EXPECT_TRUE(context->all().empty());
  // Disconnect of a room that never connected does nothing.
  EXPECT_TRUE(room->disconnect().ok());
  EXPECT_TRUE(speech.all().empty());
  EXPECT_TRUE(room->waitForThreadsToEnd(0ms));
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedHandshake, ::testing::Values(200, 403, 404));

TEST_F(RoomTest, PushCertificateMustBeTrusted) {
  // The push endpoint is a second fake with a certificate nobody trusts.
  auto other = ovantra::testing::makeTestCertificate();
  ovantra::testing::FakeLiveOptions untrustedOptions;
  untrustedOptions.internalId = "456";
  untrustedOptions.ttwid = "t";
  untrustedOptions.certFile = other.certFile;
  untrustedOptions.keyFile = other.keyFile;
  ovantra::testing::FakeLive untrusted(untrustedOptions);
  RoomSettings s = settings();
  s.endpoints.pushHost = untrusted.pushHost();
  auto made = Room::create(fake.origin() + "/123", listener(), s);
  ASSERT_TRUE(made.ok());
  room = made.value();
  Status connected = room->connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().message.find("certificate verify failed"), std::string::npos)
      << connected.error().message;
  EXPECT_TRUE(untrusted.handshakes().empty());
  EXPECT_FALSE(room->running());
  EXPECT_TRUE(capture->err().empty());
}

TEST_F(RoomTest, ProxyFromTheEnvironmentCarriesTheConnection) {
  Result<std::shared_ptr<Room>> made = makeRoom();  // the page directly, before the proxy is set
  ASSERT_TRUE(made.ok());
  room = made.value();
  ConnectProxy proxy;
  proxyEnvironment.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  Status connected = room->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + fake.pushHost() + " HTTP/1.1"});
  EXPECT_EQ(fake.handshakes().size(), 1u);
  ASSERT_TRUE(fake.waitUntil([&] { return !heartbeats().empty(); }));
  EXPECT_TRUE(room->disconnect().ok());
  EXPECT_TRUE(room->waitForThreadsToEnd(20s));
}

struct ProxyRefusal {
  const char* name;
  int status;  // the proxy's answer to CONNECT
  bool bypassForLoopback;
};

class ProxyRefuses : public RoomTest, public ::testing::WithParamInterface<ProxyRefusal> {};

TEST_P(ProxyRefuses, ConnectFailsUnlessTheHostBypassesIt) {
  Result<std::shared_ptr<Room>> made = makeRoom();
  ASSERT_TRUE(made.ok());
  room = made.value();
  ConnectProxy proxy(GetParam().status);
  proxyEnvironment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  if (GetParam().bypassForLoopback) proxyEnvironment.set("NO_PROXY", "localhost,127.0.0.1");
  Status connected = room->connect();
  if (GetParam().bypassForLoopback) {
    EXPECT_TRUE(connected.ok()) << connected.error().message;
    EXPECT_TRUE(proxy.requestLines().empty());
    return;
  }
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().message.find(std::to_string(GetParam().status)), std::string::npos)
      << connected.error().message;
  EXPECT_FALSE(room->running());
  EXPECT_TRUE(fake.handshakes().empty());
  EXPECT_TRUE(capture->err().empty());
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyRefuses,
                         ::testing::Values(ProxyRefusal{"Forbidden", 403, false},
                                           ProxyRefusal{"AuthenticationRequired", 407, false},
                                           ProxyRefusal{"NoProxyBypasses", 403, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, FirstHeartbeatGoesOutAtOnce) {
  connect(60s);  // a period far beyond the wait below
  ASSERT_TRUE(fake.waitUntil([&] { return !heartbeats().empty(); }, 10s));
  auto frames = fake.receivedFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].data, kHeartbeat);
  EXPECT_TRUE(frames[0].binary);
}

TEST_F(RoomTest, HeartbeatsFollowThePeriod) {
  connect(200ms);
  ASSERT_TRUE(fake.waitUntil([&] { return heartbeats().size() >= 3; }, 10s));
  auto beats = heartbeats();
  for (size_t i = 1; i < beats.size(); ++i) {
    // The period runs from the end of one write; the receiving side can only lag, so allow half.
    EXPECT_GE(beats[i].at - beats[i - 1].at, 100ms) << "between heartbeat " << i - 1 << " and " << i;
    EXPECT_TRUE(beats[i].binary);
  }
}

TEST_F(RoomTest, AckGoesOutBeforeTheFrameIsAnswered) {
  const std::string expectedAck = protobuf::buildAck(300, "abc");
  ASSERT_EQ(expectedAck, std::string("\x10\xac\x02\x3a\x03"
                                     "abc"));
  std::promise<bool> ackSeenBeforeReply;
  speech.hook = [&](const std::string& text) {
    if (text == "chat Alice hello") {
      ackSeenBeforeReply.set_value(fake.waitUntil([&] { return !nonHeartbeats().empty(); }, 5s) &&
                                   nonHeartbeats()[0].data == expectedAck);
    }
  };
  connect();
  ASSERT_EQ(fake.push(buildPushFrame({chat("Alice", "hello")}, true, 300, "abc")), 1u);
  auto seen = ackSeenBeforeReply.get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST_F(RoomTest, OnlyFramesThatAskForItAreAcknowledged) {
  connect();
  fake.push(buildPushFrame({chat("A", "one")}, false, 1, "not asked"));
  fake.push(buildPushFrame({}, true, 7, "x"));  // asks, with no messages
  fake.push(buildPushFrame({}, true, 0, ""));   // asks, and the ack has no fields at all
  fake.push(buildPushFrame({chat("A", "two")}, false, 9, ""));
  // One connection, one writer: once the last ack is in, every earlier one is too.
  const std::string lastAck = protobuf::buildAck(99, "end");
  fake.push(buildPushFrame({}, true, 99, "end"));
  ASSERT_TRUE(fake.waitUntil([&] { return !nonHeartbeats().empty() && nonHeartbeats().back().data == lastAck; }));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  auto frames = nonHeartbeats();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, std::string("\x10\x07\x3a\x01x", 5));
  EXPECT_EQ(frames[1].data, "");
  EXPECT_TRUE(frames[1].binary);
  EXPECT_EQ(speech.texts(), (std::vector<std::string>{"已连接到房间123", "chat A one", "chat A two"}));
}

TEST_F(RoomTest, MessagesOfAFrameAreAnsweredInOrder) {
  connect();
  fake.push(buildPushFrame({chat("Alice", "hello"),
                            {"WebcastGiftMessage", giftPayload("Bob", "Rose", 3)},
                            {"WebcastRoomStatsMessage", "\x08\x01"},
                            {"WebcastLikeMessage", likePayload("Alice", 15, 99)},
                            {"WebcastMemberMessage", memberPayload("Carol")},
                            chat(std::nullopt, "hello"),
                            {"WebcastGiftMessage", giftPayload("Alice", std::nullopt, 3)}}));
  ASSERT_TRUE(signal.waitUntil([&] { return context->all().size() == 7; }));
  // Every message is answered; in which order the replies are spoken is the speech queue's
  // business (gifts first), so they are compared as a set.
  auto spoken = speech.texts();
  std::sort(spoken.begin() + 1, spoken.end());
  EXPECT_EQ(spoken, (std::vector<std::string>{"已连接到房间123", "chat  hello", "chat Alice hello", "enter Carol",
                                              "gift Alice ", "gift Bob Rose", "like Alice 99"}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"101", "[弹幕] Alice : hello", "[礼物] Bob : Rose * 3 ",
                                                  "[点赞] Alice 点赞 * 15 ", "[入场] Carol 直播间", "[弹幕]  : hello",
                                                  "[礼物] Alice :  * 3 "}));
  // Each answer's event follows its speech: one more event before every next utterance.
  auto utterances = speech.all();
  for (size_t i = 0; i < utterances.size(); ++i) EXPECT_EQ(utterances[i].eventsBefore, i);
}

TEST_F(RoomTest, BadFramesAreSkippedSilently) {
  connect();
  const std::string chatResponse = ovantra::testing::encodeResponse({chat("Alice", "hello")}, true, "ext");
  const std::vector<std::string> bad = {
      encodeFrame(chatResponse, 5),                                        // payload not gzip (and asks for an ack)
      encodeFrame("", 6),                                                  // no payload
      buildPushFrame({chat("Alice", "hello")}, true, 7).substr(0, 20),     // frame cut short
      "\xff\xff\xff\xff garbage",                                          // not a frame
      encodeFrame(ovantra::testing::gzip("not a response \xff\xff"), 8),   // gzip of garbage
      encodeFrame(ovantra::testing::gzip(chatResponse).substr(0, 30), 9),  // gzip cut short
      encodeFrame(ovantra::testing::gzip(chatResponse) + "trailing", 10),  // junk after the member
  };
  for (const std::string& frame : bad) fake.push(frame);
  fake.push("text message, not binary", false);
  // Two gzip members whose joined output is one Response count like one.
  fake.push(buildPushFrame({chat("Alice", "hello")}, false, 11, "", 2));
  ASSERT_TRUE(signal.waitUntil([&] { return speech.texts().size() == 2; }));
  EXPECT_EQ(speech.texts().back(), "chat Alice hello");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"101", "[弹幕] Alice : hello"}));
  EXPECT_TRUE(nonHeartbeats().empty()) << "nothing is acknowledged";
  ASSERT_TRUE(signal.waitUntil([&] { return consoleLines().size() == 1 + bad.size() + 3; }));
  auto console = consoleLines();
  EXPECT_EQ(std::count(console.begin(), console.end(), "running: true"), static_cast<long>(bad.size() + 3));
}

TEST_F(RoomTest, DisconnectClosesWithoutCloseFrameSpeaksAndLetsTheThreadsEnd) {
  connect(60s);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.pushClientCount() == 1 && !heartbeats().empty(); }));
  // Wait until the read task has passed its check of `running` and waits for a frame; had it not
  // reached the check yet, it would rightly end there with the console line instead of a failed read.
  ASSERT_TRUE(signal.waitUntil([&] {
    auto lines = consoleLines();
    return std::count(lines.begin(), lines.end(), "running: true") == 1;
  }));
  Status closed = room->disconnect();
  EXPECT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_FALSE(room->running());
  EXPECT_EQ(speech.texts(), (std::vector<std::string>{"已连接到房间123", "连接已断开"}));
  EXPECT_EQ(context->all(), (std::vector<std::string>{"message-change a.mp3", "message-change a.mp3"}));
  // The heartbeat wakes up early, finds the room stopped and says so; the read fails and is logged.
  ASSERT_TRUE(room->waitForThreadsToEnd(20s));
  auto console = consoleLines();
  EXPECT_EQ(std::count(console.begin(), console.end(), "已关闭的连接"), 1);
  EXPECT_EQ(logLines().size(), 2u);
  EXPECT_EQ(logLines()[0], "101");
  // The fake saw the TCP connection go away, and no close frame before it.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.pushClientCount() == 0; }));
  for (const auto& frame : fake.receivedFrames()) EXPECT_EQ(frame.data, kHeartbeat);
  // A second Disconnect does nothing.
  EXPECT_TRUE(room->disconnect().ok());
  EXPECT_EQ(speech.texts().size(), 2u);
  EXPECT_EQ(context->all().size(), 2u);
}

TEST_F(RoomTest, DisconnectOfASilentConnectionEndsTheWaitingRead) {
  connect(60s);
  ASSERT_TRUE(fake.waitUntil([&] { return !heartbeats().empty(); }));
  fake.setSilent(true);
  EXPECT_TRUE(room->disconnect().ok());
  EXPECT_TRUE(room->waitForThreadsToEnd(20s));
}

TEST_F(RoomTest, DisconnectDuringAFrameDropsItsRemainingMessages) {
  std::promise<void> answering;
  std::promise<void> mayContinue;
  std::shared_future<void> released = mayContinue.get_future().share();
  beforeChat = [&](const ChatEvent& event) {
    if (event.content == "1") {
      answering.set_value();
      released.wait();
    }
  };
  connect();
  fake.push(buildPushFrame({chat("A", "1"), chat("A", "2"), chat("A", "3")}));
  ASSERT_EQ(answering.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(room->disconnect().ok());
  mayContinue.set_value();
  ASSERT_TRUE(room->waitForThreadsToEnd(20s));
  ASSERT_TRUE(queue->waitUntilIdleForTesting());
  // The message that was being answered is logged, and its reply, coming after the room was
  // disconnected, is dropped with a line of its own; the rest of the frame is not read.
  EXPECT_EQ(speech.texts(), (std::vector<std::string>{"已连接到房间123", "连接已断开"}));
  EXPECT_EQ(context->all().size(), 2u);
  auto console = consoleLines();
  EXPECT_EQ(std::count(console.begin(), console.end(), "已关闭的连接..."), 1);
  auto logs = logLines();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[弹幕] A : 1"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "speech: dropped chat reply \"chat A 1\": its room was disconnected"),
            1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[弹幕] A : 2"), 0);
}

class ServiceCloses : public RoomTest, public ::testing::WithParamInterface<CloseMode> {};

TEST_P(ServiceCloses, ReadAndHeartbeatEndWithALineEachAndNothingIsSpoken) {
  connect(200ms);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.pushClientCount() == 1 && !heartbeats().empty(); }));
  EXPECT_EQ(fake.closePushClients(GetParam()), 1u);
  ASSERT_TRUE(room->waitForThreadsToEnd(20s));
  EXPECT_TRUE(room->running());
  // "101", the failed read, the failed heartbeat write.
  EXPECT_EQ(logLines().size(), 3u) << capture->err();
  auto console = consoleLines();
  EXPECT_EQ(std::count(console.begin(), console.end(), "已关闭的连接"), 0);
  EXPECT_EQ(speech.texts(), std::vector<std::string>{"已连接到房间123"});
  EXPECT_EQ(context->all().size(), 1u);
  // A later Disconnect still speaks and announces.
  (void)room->disconnect();
  EXPECT_FALSE(room->running());
  EXPECT_EQ(speech.texts(), (std::vector<std::string>{"已连接到房间123", "连接已断开"}));
  EXPECT_EQ(context->all().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCloses, ::testing::Values(CloseMode::TcpClose, CloseMode::CloseFrame),
                         [](const auto& info) { return info.param == CloseMode::TcpClose ? "Tcp" : "CloseFrame"; });

TEST_F(RoomTest, LastReferenceDroppedWhileRunningDoesNotBlock) {
  connect(60s);
  std::weak_ptr<Room> watch = room;
  // The threads keep the room; Disconnect through the weak handle, as a replaced room would be.
  room.reset();
  auto held = watch.lock();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->disconnect().ok());
  EXPECT_TRUE(held->waitForThreadsToEnd(20s));
  held.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ovantra::room::testing
