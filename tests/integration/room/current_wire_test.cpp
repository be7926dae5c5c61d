// Today's push protocol against the fake live site in its checking mode: the signed handshake,
// refusals in the service's words, other hosts after a refusal, pings, the visitor cookie and id,
// a pasted push address, and a Disconnect during signing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "fake_live.hpp"
#include "log/log.hpp"
#include "net/secure_websocket.hpp"
#include "platform/files.hpp"
#include "protobuf/frame.hpp"
#include "room/push_address.hpp"
#include "room/room.hpp"
#include "room/visitor_id.hpp"
#include "test_support.hpp"

namespace ovantra::room {
namespace {

using namespace std::chrono_literals;
using ovantra::testing::FakeLive;
using ovantra::testing::FakeLiveOptions;
using ovantra::testing::FakeWire;

constexpr const char* kPageVisitor = "7412345678901234567";

class QuietListener : public RoomListener {
 public:
  void onChat(const ChatEvent&) override {}
  void onGift(const GiftEvent&) override {}
  void onLike(const LikeEvent&) override {}
  void onMember(const MemberEvent&) override {}
  void onStateChanged(RoomState, std::string) override {}
};

FakeLiveOptions currentOptions(std::string pageVisitor = kPageVisitor) {
  FakeLiveOptions options;
  options.internalId = "456";
  options.wire = FakeWire::Current;
  options.pageUserUniqueId = std::move(pageVisitor);
  return options;
}

// Signs as the fake's script does, and keeps what it was asked.
struct RecordingSigner {
  std::mutex mutex;
  std::vector<SignRequest> requests;
  Signer signer() {
    return [this](const SignRequest& request, std::stop_token) -> Result<std::string> {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      return FakeLive::expectedSignature(request.stubMd5);
    };
  }
};

class CurrentWireTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (room) {
      (void)room->disconnect();
      EXPECT_TRUE(room->waitForThreadsToEnd(10s));
    }
    std::filesystem::remove_all(scratch);
  }
  RoomSettings settings(const FakeLive& live) {
    RoomSettings s;
    s.endpoints.wire = WireProfile::Current;
    s.endpoints.liveOrigin = live.origin();
    s.endpoints.pushHost = live.pushHost();
    s.endpoints.extraCaFile = live.caFile();
    s.heartbeatPeriod = 10s;
    s.signer = signing.signer();
    s.visitorIdFile = (scratch / "visitor.json").string();
    return s;
  }
  Status connectTo(const FakeLive& live, const RoomSettings& s) {
    auto made = Room::create(live.origin() + "/123", std::make_shared<QuietListener>(), s);
    if (!made) return made.error();
    room = made.value();
    return room->connect();
  }
  // The query value of `key` in the one push handshake `live` saw.
  static std::string queryValue(const FakeLive& live, const std::string& key) {
    std::smatch m;
    const std::string target = live.handshakes().back().target;
    if (!std::regex_search(target, m, std::regex("[?&]" + key + "=([^&]*)"))) return "<absent>";
    return m[1];
  }

  // ctest runs the cases side by side, each a process of its own: a folder per case, or one
  // case's tear-down removes the visitor id another is reading.
  std::filesystem::path scratch = std::filesystem::absolute(
      std::string("current-wire-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  RecordingSigner signing;
  std::shared_ptr<Room> room;
  log::Capture quiet;
};

TEST_F(CurrentWireTest, ASignedConnectCarriesTodaysRequestsAndFrames) {
  FakeLive live(currentOptions());
  ASSERT_TRUE(connectTo(live, settings(live)).ok());
  EXPECT_TRUE(live.refusals().empty());

  ASSERT_EQ(signing.requests.size(), 1u);
  EXPECT_EQ(signing.requests[0].pageUrl, live.origin() + "/123");
  EXPECT_EQ(signing.requests[0].userAgent, kCurrentUserAgent);
  EXPECT_EQ(signing.requests[0].stubMd5, md5Hex(pushStub("456", kPageVisitor)));

  ASSERT_EQ(live.pageRequests().size(), 1u);  // the room page set a cookie: no second request
  EXPECT_EQ(live.pageRequests()[0].header("User-Agent"), kCurrentUserAgent);
  auto handshakes = live.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ("wss://" + live.pushHost() + handshakes[0].target,
            buildCurrentPushUrl(live.pushHost(), live.origin(), "456", kPageVisitor,
                                FakeLive::expectedSignature(md5Hex(pushStub("456", kPageVisitor)))));
  EXPECT_EQ(handshakes[0].header("Origin"), live.origin());
  EXPECT_EQ(handshakes[0].header("Referer"), live.origin() + "/123");
  EXPECT_EQ(handshakes[0].header("User-Agent"), kCurrentUserAgent);
  EXPECT_EQ(handshakes[0].header("Cookie"), "ttwid=" + FakeLiveOptions{}.ttwid);

  ASSERT_TRUE(live.waitUntil([&] { return !live.receivedFrames().empty(); }));
  EXPECT_EQ(live.receivedFrames()[0].data, protobuf::buildCurrentHeartbeat());
  live.push(ovantra::testing::buildPushFrame({}, true, 300, "abc"));
  ASSERT_TRUE(live.waitUntil([&] { return live.receivedFrames().size() >= 2; }));
  EXPECT_EQ(live.receivedFrames()[1].data, protobuf::buildCurrentAck(300, "abc"));
}

struct RefusalCase {
  const char* name;
  Signer signer;  // empty: none
  std::string expected;
};

TEST_F(CurrentWireTest, RefusalsAndSigningFailuresSayWhy) {
  const std::vector<RefusalCase> cases = {
      {"wrong signature", fixedSigner("0000000000000000"), "直播服务拒绝连接: DEVICE_BLOCKED (415)"},
      {"signer fails", [](const SignRequest&, std::stop_token) -> Result<std::string> { return Error{"页面没有签名函数"}; },
       "页面没有签名函数"},
      {"no signer", Signer{}, "推送地址无法签名: 没有可用的签名方式"},
      {"empty signature", fixedSigner(""), "推送地址无法签名: 签名为空"},
  };
  FakeLive live(currentOptions());
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    RoomSettings s = settings(live);
    s.signer = c.signer;
    Status connected = connectTo(live, s);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, c.expected);
    EXPECT_FALSE(room->running());
  }
  EXPECT_EQ(live.pushClientCount(), 0u);
  EXPECT_EQ(live.refusals().size(), 1u) << "only the wrong signature reached the push endpoint";
}

TEST_F(CurrentWireTest, TheNextHostIsTriedWhenOneRefuses) {
  FakeLive first(currentOptions()), second(currentOptions());
  RoomSettings s = settings(first);
  s.endpoints.pushHost = first.pushHost() + "," + second.pushHost();
  first.refuseHandshakes(1);
  ASSERT_TRUE(connectTo(first, s).ok());
  EXPECT_EQ(first.handshakes().size(), 1u);
  EXPECT_EQ(first.pushClientCount(), 0u);
  EXPECT_EQ(second.handshakes().size(), 1u);
  // The fake counts the client once its side of the upgrade has finished, maybe just after ours.
  EXPECT_TRUE(second.waitUntil([&] { return second.pushClientCount() == 1; }));
  EXPECT_EQ(signing.requests.size(), 1u) << "one attempt, one signature";
  (void)room->disconnect();

  // Every host refuses: the attempt fails with the last refusal.
  first.refuseHandshakes(1, 415, "DEVICE_BLOCKED");
  second.refuseHandshakes(1, 403, "ROOM_CLOSED");
  Status connected = connectTo(first, s);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message, "直播服务拒绝连接: ROOM_CLOSED (403)");
}

TEST_F(CurrentWireTest, PingsAreAnsweredAndAClientThatDoesNotAnswerIsDropped) {
  FakeLiveOptions options = currentOptions();
  options.pingEvery = 1s;
  options.pongWait = 2s;
  FakeLive live(options);
  ASSERT_TRUE(connectTo(live, settings(live)).ok());

  // A bare WebSocket client that never reads never answers a ping.
  boost::asio::io_context io;
  net::SecureWebSocketOptions open;
  open.extraCaFile = live.caFile();
  open.timeLimit = 10s;
  // (A fake that checks nothing else, so that a bare client gets in.)
  FakeLive legacy(FakeLiveOptions{0, "456", "t", "", "", FakeWire::Legacy, "", 1s, 2s});
  auto bareUrl = net::parseSecureUrl("wss://" + legacy.pushHost() + "/webcast/im/push/v2/?bare=1");
  ASSERT_TRUE(bareUrl.ok());
  net::SecureWebSocketOpening bare = net::connectSecureWebSocket(io, bareUrl.value(), open);
  ASSERT_TRUE(bare) << bare.failure->describe();
  EXPECT_TRUE(legacy.waitUntil([&] { return legacy.droppedForPong() == 1; }, 8s));

  // Our client answers: still connected after more than ten seconds of pings.
  std::this_thread::sleep_for(10500ms);
  EXPECT_EQ(live.pushClientCount(), 1u);
  EXPECT_EQ(live.droppedForPong(), 0u);
  EXPECT_TRUE(room->running());
}

TEST_F(CurrentWireTest, TheVisitorCookieComesFromTheFrontPageWhenTheRoomPageSetsNone) {
  FakeLive live(currentOptions());
  live.setPage("/123", {200, FakeLive::defaultPage("456") + FakeLive::signingScript(), {}, ""});
  ASSERT_TRUE(connectTo(live, settings(live)).ok());
  auto pages = live.pageRequests();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].target, "/");
  EXPECT_EQ(pages[1].header("User-Agent"), kCurrentUserAgent);
  EXPECT_EQ(live.handshakes()[0].header("Cookie"), "ttwid=" + FakeLiveOptions{}.ttwid);
}

TEST_F(CurrentWireTest, WithoutAVisitorIdInThePageTheStoredOneIsSignedAndKept) {
  FakeLive live(currentOptions(""));
  RoomSettings s = settings(live);
  ASSERT_TRUE(connectTo(live, s).ok());
  const std::string stored = storedVisitorId(s.visitorIdFile);
  EXPECT_EQ(queryValue(live, "user_unique_id"), stored);
  EXPECT_EQ(signing.requests.back().stubMd5, md5Hex(pushStub("456", stored)));
  (void)room->disconnect();
  ASSERT_TRUE(connectTo(live, s).ok());
  EXPECT_EQ(queryValue(live, "user_unique_id"), stored) << "the same id on the next connect";
}

TEST_F(CurrentWireTest, APastedPushAddressIsUsedAsItStandsForItsOwnRoomOnly) {
  FakeLive live(currentOptions(""));
  const std::string visitor = "7555555555555555555";
  const std::string signature = FakeLive::expectedSignature(md5Hex(pushStub("456", visitor)));
  RoomSettings s = settings(live);
  s.signer = [](const SignRequest&, std::stop_token) -> Result<std::string> {
    ADD_FAILURE() << "a pasted address needs no signer";
    return Error{"unused"};
  };
  s.givenPushUrl = "wss://webcast100-ws-web-lq.douyin.com/webcast/im/push/v2/?app_name=douyin_web&user_unique_id=" +
                   visitor + "&room_id=456&signature=" + signature;
  ASSERT_TRUE(connectTo(live, s).ok());
  EXPECT_EQ(queryValue(live, "user_unique_id"), visitor);
  EXPECT_EQ(queryValue(live, "signature"), signature);
  (void)room->disconnect();
  room.reset();

  s.givenPushUrl = "wss://x.douyin.com/webcast/im/push/v2/?user_unique_id=" + visitor + "&room_id=999&signature=s";
  auto made = Room::create(live.origin() + "/123", std::make_shared<QuietListener>(), s);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message.find("另一个房间"), std::string::npos) << made.error().message;
}

TEST_F(CurrentWireTest, DisconnectStopsASigningUnderWay) {
  FakeLive live(currentOptions());
  std::promise<void> entered;
  RoomSettings s = settings(live);
  s.signer = [&entered](const SignRequest&, std::stop_token stop) -> Result<std::string> {
    entered.set_value();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });  // only a stop request ends this
    return Error{"签名已取消"};
  };
  auto made = Room::create(live.origin() + "/123", std::make_shared<QuietListener>(), s);
  ASSERT_TRUE(made.ok());
  room = made.value();
  auto connecting = std::async(std::launch::async, [this] { return room->connect(); });
  entered.get_future().wait();
  EXPECT_TRUE(room->disconnect().ok());
  Status connected = connecting.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message, "签名已取消");
  EXPECT_EQ(connected.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(live.handshakes().empty());
  EXPECT_FALSE(room->running());
}

// Keeps the chat comments it hears, in order.
class ChatCollector : public QuietListener {
 public:
  void onChat(const ChatEvent& event) override { note(event.content); }
  void onGift(const GiftEvent& event) override { note("gift " + event.giftName); }
  void note(std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(what));
    changed.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return heard.size() >= count; });
    return heard;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
};

// A chat comment whose record carries `commonId` as common.msgId (a second common part on the
// wire merges into the first).
std::string chatWithCommonId(const std::string& content, uint64_t commonId) {
  std::string common("\x10", 1);
  for (uint64_t v = commonId; ; v >>= 7) {
    if (v < 0x80) {
      common.push_back(static_cast<char>(v));
      break;
    }
    common.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  return ovantra::testing::chatPayload("Tom", content) + "\x0a" + static_cast<char>(common.size()) + common;
}

TEST_F(CurrentWireTest, EveryMessageIsHandledOnceAndUncompressedFramesAreRead) {
  using ovantra::testing::buildPushFrame;
  using ovantra::testing::chatPayload;
  using ovantra::testing::encodeFrame;
  using ovantra::testing::encodeResponse;
  using ovantra::testing::PushMessage;
  const auto chat = [](const std::string& content, uint64_t msgId) {
    return PushMessage{"WebcastChatMessage", chatPayload("Tom", content), msgId};
  };
  // What one room hears of the same pushes, with the given record of recent messages.
  const auto hear = [&](std::shared_ptr<RecentMessages> recent, std::size_t expected, uint64_t endId) {
    FakeLive live(currentOptions());
    RoomSettings s = settings(live);
    s.recentMessages = std::move(recent);
    auto listener = std::make_shared<ChatCollector>();
    auto made = Room::create(live.origin() + "/123", listener, s);
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return std::vector<std::string>{};
    std::shared_ptr<Room> pushed = made.value();
    EXPECT_TRUE(pushed->connect().ok());
    // The fake takes the client as its own a moment after the client has its answer; a frame
    // pushed before that would reach nobody.
    EXPECT_TRUE(live.waitUntil([&] { return live.pushClientCount() == 1; }));
    // Twice in one frame; no id twice; an id only in the record's common part.
    live.push(buildPushFrame({chat("one", 11), chat("one", 11), chat("no id", 0), chat("no id", 0),
                              {"WebcastChatMessage", chatWithCommonId("common", 77), 0}}));
    // Again in later frames, one of them uncompressed and without a compress_type header.
    live.push(encodeFrame(encodeResponse({chat("one", 11), chat("two", 12)})));
    live.push(buildPushFrame({{"WebcastChatMessage", chatWithCommonId("common", 77), 0}, chat("three", 13)}));
    std::vector<std::string> heard = listener->waitFor(expected);
    // Whatever came late would have come by the end of one more frame.
    live.push(buildPushFrame({chat("end", endId)}));
    heard = listener->waitFor(expected + 1);
    (void)pushed->disconnect();
    EXPECT_TRUE(pushed->waitForThreadsToEnd(10s));
    return heard;
  };

  const std::vector<std::string> once = {"one", "no id", "no id", "common", "two", "three", "end"};
  EXPECT_EQ(hear(std::make_shared<RecentMessages>(), 6, 99), once);
  // Without a record (the legacy wire), every repeat is handled.
  EXPECT_EQ(hear(nullptr, 9, 99), (std::vector<std::string>{"one", "one", "no id", "no id", "common", "one", "two",
                                                          "common", "three", "end"}));
  // The rooms of one Connect share the record: a reconnected room passes over what was handled.
  auto shared = std::make_shared<RecentMessages>();
  EXPECT_EQ(hear(shared, 6, 99), once);
  EXPECT_EQ(hear(shared, 2, 100), (std::vector<std::string>{"no id", "no id", "end"}));
}

struct PageCase {
  const char* name;
  ovantra::testing::PageReply reply;
  std::string reason;
  ErrorKind kind;
};

TEST_F(CurrentWireTest, APageWithoutTheRoomSaysWhatItWas) {
  const std::vector<PageCase> table = {
      {"refused", {444, "", {}, ""}, "请求被拒绝 (HTTP 444)", ErrorKind::Refused},
      {"empty", {200, "", {}, ""}, "请求被拒绝 (HTTP 200)", ErrorKind::Refused},
      {"server error", {503, "<p>busy</p>", {}, ""}, "请求被拒绝 (HTTP 503)", ErrorKind::Refused},
      {"not live", {200, FakeLive::notLivePage(), {}, ""}, "直播间不存在或未开播", ErrorKind::Invalid},
      {"verification", {200, FakeLive::verificationPage(), {}, ""}, "需要验证", ErrorKind::Refused},
  };
  for (const PageCase& c : table) {
    SCOPED_TRACE(c.name);
    for (WireProfile wire : {WireProfile::Current, WireProfile::Legacy}) {
      FakeLive live(currentOptions());
      live.setPage("/123", c.reply);
      RoomSettings s = settings(live);
      s.endpoints.wire = wire;
      log::Capture capture;
      auto made = Room::create(live.origin() + "/123", std::make_shared<QuietListener>(), s);
      ASSERT_FALSE(made.ok());
      // The legacy wire knows one reason, as it always did.
      const std::string reason = wire == WireProfile::Current ? c.reason : "No match found";
      EXPECT_EQ(made.error().message, reason);
      if (wire == WireProfile::Current) {
        EXPECT_EQ(made.error().kind, c.kind);
      }
      EXPECT_NE(capture.err().find(reason), std::string::npos) << capture.err();
      EXPECT_EQ(live.pageRequests().size(), 1u);
      EXPECT_TRUE(live.handshakes().empty());
    }
  }
}

// Writes a cookies.txt the way a browser's export does, private to the user.
std::filesystem::path writeCookieFile(const std::filesystem::path& folder, const std::string& lines) {
  const std::filesystem::path file = folder / "cookies.txt";
  EXPECT_TRUE(platform::writePrivateFile(file.string(), "# Netscape HTTP Cookie File\n" + lines));
  return file;
}

TEST_F(CurrentWireTest, ASignedInViewersCookiesReachThePageAndThePushAndBringTheGifts) {
  FakeLiveOptions options = currentOptions();
  options.giftsNeedSession = true;
  const auto frameWithAGift = [] {
    return ovantra::testing::buildPushFrame(
        {{"WebcastGiftMessage", ovantra::testing::giftPayload("Ann", "小心心", 1), 0},
         {"WebcastChatMessage", ovantra::testing::chatPayload("Ann", "hi"), 0}});
  };
  struct Run {
    std::vector<std::string> heard;
    std::string pageCookie, pushCookie;
    size_t pageLoads = 0;
  };
  const auto run = [&](const std::string& cookieFile, FakeLive& live) {
    RoomSettings s = settings(live);
    s.cookieFile = cookieFile;
    auto listener = std::make_shared<ChatCollector>();
    auto made = Room::create(live.origin() + "/123", listener, s);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    Run result;
    if (!made.ok()) return result;
    EXPECT_TRUE(made.value()->connect().ok());
    live.push(frameWithAGift());
    result.heard = listener->waitFor(cookieFile.empty() ? 1 : 2);
    (void)made.value()->disconnect();
    EXPECT_TRUE(made.value()->waitForThreadsToEnd(10s));
    result.pageLoads = live.pageRequests().size();
    result.pageCookie = live.pageRequests().back().header("Cookie");
    result.pushCookie = live.handshakes().back().header("Cookie");
    return result;
  };

  log::Capture capture;
  {
    FakeLive live(options);
    const std::string id = live.sessionId();
    const auto file = writeCookieFile(scratch, "#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t0\tsessionid\t" + id +
                                                   "\n127.0.0.1\tFALSE\t/other\tFALSE\t0\telsewhere\tx\n");
    const Run signedIn = run(file.string(), live);
    EXPECT_EQ(signedIn.heard, (std::vector<std::string>{"gift 小心心", "hi"}));
    EXPECT_EQ(signedIn.pageLoads, 1u);  // the page set the visitor cookie: no front page
    EXPECT_EQ(signedIn.pageCookie, "__ac_nonce=" + Endpoints{}.acNonce + "; sessionid=" + id);
    EXPECT_EQ(signedIn.pushCookie, "ttwid=" + FakeLiveOptions{}.ttwid + "; sessionid=" + id);
    // A secret: in the requests, and nowhere else.
    EXPECT_EQ(capture.out().find(id), std::string::npos);
    EXPECT_EQ(capture.err().find(id), std::string::npos);
  }
  {
    FakeLive live(options);
    const Run anonymous = run("", live);
    EXPECT_EQ(anonymous.heard, std::vector<std::string>{"hi"});
    EXPECT_EQ(anonymous.pushCookie, "ttwid=" + FakeLiveOptions{}.ttwid);  // as it always was
  }
  {
    // A file that others may read is refused before a cookie of it is used, naming the file only.
    FakeLive live(options);
    const auto file = writeCookieFile(scratch / "open", "127.0.0.1\tFALSE\t/\tTRUE\t0\tsessionid\tsecret-value\n");
    ASSERT_TRUE(ovantra::testing::letOthersRead(file.string(), true));
    RoomSettings s = settings(live);
    s.cookieFile = file.string();
    auto made = Room::create(live.origin() + "/123", std::make_shared<QuietListener>(), s);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message.find(file.string()), std::string::npos) << made.error().message;
    EXPECT_EQ(made.error().message.find("secret-value"), std::string::npos);
    EXPECT_TRUE(live.pageRequests().empty());
  }
}

}  // namespace
}  // namespace ovantra::room
