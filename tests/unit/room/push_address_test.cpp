// The request values of today's push protocol, byte for byte: the signed stub, the frames, the
// push address, and what is taken from a pasted address or a refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protobuf/frame.hpp"
#include "room/push_address.hpp"
#include "room/signer.hpp"

namespace ovantra::room {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

TEST(PushStub, IsTheThirteenFieldsInOrderAndItsMd5) {
  const std::string stub = pushStub("7319000000000000001", "7412345678901234567");
  EXPECT_EQ(stub,
            "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=7319000000000000001,"
            "sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=7412345678901234567,device_platform=web,"
            "device_type=,ac=,identity=audience");
  EXPECT_EQ(md5Hex(stub), "759359856bc6e50646d05d0a2c85c1ed");  // computed independently
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CurrentFrames, HeartbeatAndAcknowledgementBytes) {
  EXPECT_EQ(hex(protobuf::buildCurrentHeartbeat()), "3A 02 68 62");
  EXPECT_EQ(hex(protobuf::buildCurrentAck(300, "abc")), "10 AC 02 3A 03 61 63 6B 42 03 61 62 63");
  // Bytes of any value travel as the payload; nothing is checked as text.
  EXPECT_EQ(hex(protobuf::buildCurrentAck(1, std::string("\xff\0", 2))), "10 01 3A 03 61 63 6B 42 02 FF 00");
  // The legacy frames stay as they were.
  EXPECT_EQ(hex(protobuf::buildHeartbeat()), "3A 02 62 68");
  EXPECT_EQ(hex(protobuf::buildAck(300, "abc")), "10 AC 02 3A 03 61 62 63");
}

TEST(CurrentPushUrl, IsExactlyTheQueryInItsOrder) {
  EXPECT_EQ(
      buildCurrentPushUrl("webcast100-ws-web-lq.douyin.com", "https://live.douyin.com", "7319000000000000001",
                          "7412345678901234567", "af3a41e98bc2cd78"),
      "wss://webcast100-ws-web-lq.douyin.com/webcast/im/push/v2/?app_name=douyin_web&version_code=180800"
      "&webcast_sdk_version=1.0.15&update_version_code=1.0.15&compress=gzip&device_platform=web"
      "&cookie_enabled=true&screen_width=1920&screen_height=1080&browser_language=zh-CN&browser_platform=Win32"
      "&browser_name=Mozilla&browser_version=5.0%20(Windows%20NT%2010.0;%20Win64;%20x64)%20AppleWebKit/537.36"
      "%20(KHTML,%20like%20Gecko)%20Chrome/143.0.0.0%20Safari/537.36&browser_online=true&tz_name=Asia/Shanghai"
      "&cursor=t-1676620021641_r-1_d-1_u-1_h-1&internal_ext=internal_src:dim|wss_push_room_id:7319000000000000001"
      "|wss_push_did:7319000000000000001|dim_log_id:202302171547011A160A7BAA76660E13ED|fetch_time:1676620021641"
      "|seq:1|wss_info:0-1676620021641-0-0|wrds_kvs:WebcastRoomStatsMessage-1676620020691146024"
      "_WebcastRoomRankMessage-1676619972726895075_AudienceGiftSyncData-1676619980834317696"
      "_HighlightContainerSyncData-2&host=https://live.douyin.com&aid=6383&live_id=1&did_rule=3&endpoint=live_pc"
      "&support_wrds=1&user_unique_id=7412345678901234567&im_path=/webcast/im/fetch/&identity=audience"
      "&need_persist_msg_count=15&insert_task_id=&live_reason=&room_id=7319000000000000001&heartbeatDuration=0"
      "&signature=af3a41e98bc2cd78");
}

TEST(EncodeUri, KeepsWhatABrowsersEncodeUriKeeps) {
  EXPECT_EQ(encodeUri("a b(c);d,e/f:g"), "a%20b(c);d,e/f:g");
  EXPECT_EQ(encodeUri("%\"<>\\^`{|}"), "%25%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(encodeUri("\xe4\xbd\xa0"), "%E4%BD%A0");
}

TEST(PushHosts, TheProfilesOwnOrTheGivenListInOrder) {
  Endpoints endpoints;
  EXPECT_EQ(pushHosts(endpoints),
            (std::vector<std::string>{"webcast100-ws-web-lq.douyin.com", "webcast100-ws-web-hl.douyin.com",
                                      "webcast100-ws-web-lf.douyin.com"}));
  endpoints.wire = WireProfile::Legacy;
  EXPECT_EQ(pushHosts(endpoints), std::vector<std::string>{"webcast3-ws-web-lq.douyin.com"});
  endpoints.pushHost = "127.0.0.1:1,,127.0.0.1:2";
  EXPECT_EQ(pushHosts(endpoints), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
}

TEST(FindUserUniqueId, OnlyTheEscapedKeyWithDigits) {
  EXPECT_EQ(findUserUniqueId(R"(x\"user_unique_id\":\"7412\"y)"), "7412");
  EXPECT_EQ(findUserUniqueId(R"(\"user_unique_id\":\"\" \"user_unique_id\":\"99\")"), "99");
  EXPECT_EQ(findUserUniqueId(R"("user_unique_id":"7412")"), std::nullopt);
  EXPECT_EQ(findUserUniqueId(R"(\"user_unique_id\":\"12ab\")"), std::nullopt);
}

struct GivenCase {
  const char* name;
  std::string url;
  bool ok;
  GivenPushAddress expected;
  std::string error;
};

TEST(ParseGivenPushUrl, TakesRoomVisitorAndSignature) {
  const std::string base = "wss://webcast100-ws-web-lq.douyin.com/webcast/im/push/v2/?app_name=douyin_web";
  const std::vector<GivenCase> cases = {
      {"complete", base + "&user_unique_id=7412&room_id=7319&signature=Ab-_09", true, {"7319", "7412", "Ab-_09"}, ""},
      {"first of a repeated key", base + "&room_id=1&room_id=2&user_unique_id=3&signature=s", true, {"1", "3", "s"}, ""},
      {"fragment ignored", base + "&room_id=1&user_unique_id=3&signature=s#x", true, {"1", "3", "s"}, ""},
      {"no room", base + "&user_unique_id=3&signature=s", false, {}, "room_id"},
      {"room not digits", base + "&room_id=1x&user_unique_id=3&signature=s", false, {}, "room_id"},
      {"no visitor", base + "&room_id=1&signature=s", false, {}, "user_unique_id"},
      {"no signature", base + "&room_id=1&user_unique_id=3&signature=", false, {}, "signature"},
      {"signature breaks out", base + "&room_id=1&user_unique_id=3&signature=a&b=c", true, {"1", "3", "a"}, ""},
      {"signature with a quote", base + "&room_id=1&user_unique_id=3&signature=a\"b", false, {}, "signature"},
      {"https", "https://x/webcast/im/push/v2/?room_id=1&user_unique_id=3&signature=s", false, {}, "wss://"},
      {"other path", "wss://x/other/?room_id=1&user_unique_id=3&signature=s", false, {}, "wss://"},
      {"no query", "wss://x/webcast/im/push/v2/", false, {}, "wss://"},
  };
  for (const GivenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseGivenPushUrl(c.url);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? std::string() : parsed.error().message);
    if (c.ok) {
      EXPECT_EQ(parsed.value().roomId, c.expected.roomId);
      EXPECT_EQ(parsed.value().userUniqueId, c.expected.userUniqueId);
      EXPECT_EQ(parsed.value().signature, c.expected.signature);
    } else {
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(DescribeRefusal, InTheServicesOwnWordsWhenItGivesThem) {
  EXPECT_EQ(describeRefusal(200, "415", "DEVICE_BLOCKED"), "直播服务拒绝连接: DEVICE_BLOCKED (415)");
  EXPECT_EQ(describeRefusal(200, "", "DEVICE_BLOCKED"), "直播服务拒绝连接: DEVICE_BLOCKED");
  EXPECT_EQ(describeRefusal(200, "415", ""), "直播服务拒绝连接: handshake-status 415 (HTTP 200)");
  EXPECT_EQ(describeRefusal(403, "", ""), "直播服务拒绝连接: HTTP 403");
  // The service's text reaches the console and the page: control bytes do not, nor an endless text.
  EXPECT_EQ(describeRefusal(200, "4\n15", "A\x1b[2JB"), "直播服务拒绝连接: A?[2JB (4?15)");
  EXPECT_EQ(describeRefusal(200, "", std::string(500, 'x')).size(), std::string("直播服务拒绝连接: ").size() + 120);
}

}  // namespace
}  // namespace ovantra::room
