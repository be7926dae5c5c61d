// What a room takes from its page (internal id, visitor cookie) and the push address it builds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "room/room.hpp"

namespace ovantra::room {
namespace {

struct IdCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;
};

class FindInternalRoomId : public ::testing::TestWithParam<IdCase> {};

TEST_P(FindInternalRoomId, FindsTheFirstEscapedKey) {
  EXPECT_EQ(findInternalRoomId(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FindInternalRoomId,
    ::testing::Values(
        IdCase{"Escaped", R"(push("{\"roomId\":\"7319000000000000001\",\"x\":1}"))", "7319000000000000001"},
        IdCase{"PlainQuotes", R"({"roomId":"7319000000000000001"})", std::nullopt},
        IdCase{"FirstOfTwo", R"(\"roomId\":\"111\" and \"roomId\":\"222\")", "111"},
        IdCase{"SkipsANonDigitCandidate", R"(roomId\":\"abc\" roomId\":\"42\")", "42"},
        IdCase{"NoDigits", R"(roomId\":\"\")", std::nullopt},
        IdCase{"UnclosedAtEnd", R"(roomId\":\"123)", std::nullopt},
        IdCase{"DigitsFollowedByOther", R"(roomId\":\"123x\")", std::nullopt},
        IdCase{"SingleBackslashPrefixOnly", R"(roomId":\"5\")", std::nullopt},
        IdCase{"CaseMatters", R"(roomid\":\"5\")", std::nullopt},
        IdCase{"OverlappingPrefix", R"(roomId\":\"roomId\":\"77\")", "77"},
        IdCase{"Empty", "", std::nullopt},
        IdCase{"VeryLongNumber", R"(roomId\":\"123456789012345678901234567890\")", "123456789012345678901234567890"},
        IdCase{"AtTheVeryEndOfALargePage", std::string(1 << 20, 'r') + R"(roomId\":\"9\")", "9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CookieCase {
  const char* name;
  std::vector<std::string> setCookies;
  std::string expected;
};

class TtwidFromSetCookies : public ::testing::TestWithParam<CookieCase> {};

TEST_P(TtwidFromSetCookies, TakesTheFirstExactName) {
  EXPECT_EQ(ttwidFromSetCookies(GetParam().setCookies), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, TtwidFromSetCookies,
    ::testing::Values(CookieCase{"None", {}, ""}, CookieCase{"Other", {"a=b; Path=/"}, ""},
                      CookieCase{"Plain", {"ttwid=1%7Cabc; Path=/; HttpOnly"}, "1%7Cabc"},
                      CookieCase{"FirstOfTwo", {"ttwid=first; Path=/", "ttwid=second"}, "first"},
                      CookieCase{"NameIsCaseSensitive", {"TTWID=upper", "ttwid=lower"}, "lower"},
                      CookieCase{"PrefixNameDoesNotCount", {"ttwid2=x", "xttwid=y"}, ""},
                      CookieCase{"EmptyValue", {"ttwid=; Path=/"}, ""},
                      CookieCase{"QuotedValue", {"ttwid=\"quoted\""}, "quoted"},
                      CookieCase{"SpacesAroundName", {"  ttwid =v"}, "v"},
                      CookieCase{"InvalidValueIsSkipped", {"ttwid=a\\b", "ttwid=good"}, "good"},
                      CookieCase{"NoEqualsIsSkipped", {"ttwid", "ttwid=ok"}, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildPushUrl, PutsTheInternalIdInAllFourPlacesAndNothingIsReencoded) {
  Endpoints endpoints;
  endpoints.wire = WireProfile::Legacy;
  endpoints.pushHost = "push.example.test:8443";
  endpoints.liveOrigin = "https://live.example.test";
  endpoints.pushSignature = "12345678";
  const std::string expected =
      "wss://push.example.test:8443/webcast/im/push/v2/?app_name=douyin_web&version_code=180800"
      "&webcast_sdk_version=1.3.0&update_version_code=1.3.0&compress=gzip"
      "&internal_ext=internal_src:dim|wss_push_room_id:456|wss_push_did:456"
      "|dim_log_id:202302171547011A160A7BAA76660E13ED|fetch_time:1676620021641|seq:1"
      "|wss_info:0-1676620021641-0-0|wrds_kvs:WebcastRoomStatsMessage-1676620020691146024"
      "_WebcastRoomRankMessage-1676619972726895075_AudienceGiftSyncData-1676619980834317696"
      "_HighlightContainerSyncData-2&cursor=t-1676620021641_r-1_d-1_u-1_h-1&host=https://live.example.test"
      "&aid=6383&live_id=1&did_rule=3&debug=false&endpoint=live_pc&support_wrds=1&im_path=/webcast/im/fetch/"
      "&user_unique_id=456&device_platform=web&cookie_enabled=true&screen_width=1440&screen_height=900"
      "&browser_language=zh&browser_platform=MacIntel&browser_name=Mozilla"
      "&browser_version=5.0%20(Macintosh;%20Intel%20Mac%20OS%20X%2010_15_7)%20AppleWebKit/537.36"
      "%20(KHTML,%20like%20Gecko)%20Chrome/110.0.0.0%20Safari/537.36&browser_online=true"
      "&tz_name=Asia/Shanghai&identity=audience&room_id=456&heartbeatDuration=0&signature=12345678";
  EXPECT_EQ(buildPushUrl(endpoints, "456"), expected);
}

TEST(BuildPushUrl, QueryHasThirtyPairsInOrder) {
  std::string url = buildPushUrl(Endpoints{}, "1");
  std::string query = url.substr(url.find('?') + 1);
  std::vector<std::string> keys;
  for (size_t from = 0; from <= query.size();) {
    size_t amp = query.find('&', from);
    std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    keys.push_back(pair.substr(0, pair.find('=')));
    if (amp == std::string::npos) break;
    from = amp + 1;
  }
  const std::vector<std::string> expected = {
      "app_name",       "version_code",    "webcast_sdk_version", "update_version_code", "compress",
      "internal_ext",   "cursor",          "host",                "aid",                 "live_id",
      "did_rule",       "debug",           "endpoint",            "support_wrds",        "im_path",
      "user_unique_id", "device_platform", "cookie_enabled",      "screen_width",        "screen_height",
      "browser_language", "browser_platform", "browser_name",     "browser_version",     "browser_online",
      "tz_name",        "identity",        "room_id",             "heartbeatDuration",   "signature"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(url.find("%s"), std::string::npos);
}

}  // namespace
}  // namespace ovantra::room
