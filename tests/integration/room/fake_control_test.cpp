// The fake live site's test-control HTTP API, which other test programs drive: a pushed chat
// reaches a connected room, and the state shows the push client and its handshake.

#include <curl/curl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "room_test_support.hpp"

namespace ovantra::room::testing {
namespace {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

HttpAnswer request(const std::string& url, const std::string& caFile, const std::string* postBody) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST_F(RoomTest, ControlApiPushesToConnectedRoomsAndReportsState) {
  connect(200ms);  // short, so that the heartbeat notices the close below soon
  ASSERT_TRUE(fake.waitUntil([&] { return fake.pushClientCount() == 1; }));
  struct Push {
    std::string body;
    std::string logLine;
  };
  const std::vector<Push> pushes = {
      {R"({"method":"WebcastChatMessage","nickName":"Alice","content":"hello"})", "[弹幕] Alice : hello"},
      {R"({"method":"WebcastGiftMessage","nickName":"Bob","giftName":"Rose","comboCount":3})",
       "[礼物] Bob : Rose * 3 "},
      {R"({"method":"WebcastLikeMessage","nickName":"Carol","count":15,"total":99})", "[点赞] Carol 点赞 * 15 "},
      {R"({"method":"WebcastMemberMessage","nickName":"Dave"})", "[入场] Dave 直播间"},
      {R"({"method":"WebcastRoomStatsMessage"})", ""},
      {R"({"method":"WebcastChatMessage","content":"no user","needAck":true,"logId":5,"internalExt":"e"})",
       "[弹幕]  : no user"},
  };
  std::vector<std::string> expectedLog = {"101"};
  for (const Push& push : pushes) {
    HttpAnswer answer = request(fake.origin() + "/_fake/push", fake.caFile(), &push.body);
    EXPECT_EQ(answer.status, 200) << push.body;
    EXPECT_EQ(answer.body, "1") << push.body;
    if (!push.logLine.empty()) expectedLog.push_back(push.logLine);
  }
  ASSERT_TRUE(signal.waitUntil([&] { return speech.texts().size() == 6; }));
  EXPECT_EQ(logLines(), expectedLog);
  // Every pushed message was answered; in which order is the speech queue's business.
  auto spoken = speech.texts();
  std::sort(spoken.begin() + 1, spoken.end());
  EXPECT_EQ(spoken, (std::vector<std::string>{"已连接到房间123", "chat  no user", "chat Alice hello", "enter Dave",
                                              "gift Bob Rose", "like Carol 99"}));
  ASSERT_TRUE(fake.waitUntil([&] { return !nonHeartbeats().empty(); }));
  ASSERT_FALSE(nonHeartbeats().empty());
  EXPECT_EQ(nonHeartbeats()[0].data, std::string("\x10\x05\x3a\x01"
                                                 "e",
                                                 5));

  for (const std::string bad : {"not json", R"({"content":"no method"})", R"([1,2])"}) {
    EXPECT_EQ(request(fake.origin() + "/_fake/push", fake.caFile(), &bad).status, 400) << bad;
  }

  HttpAnswer state = request(fake.origin() + "/_fake/state", fake.caFile(), nullptr);
  ASSERT_EQ(state.status, 200);
  nlohmann::json parsed = nlohmann::json::parse(state.body);
  EXPECT_EQ(parsed["pushClients"], 1);
  EXPECT_EQ(parsed["pageRequests"], 1);
  ASSERT_EQ(parsed["handshakes"].size(), 1u);
  EXPECT_EQ(parsed["handshakes"][0]["target"], fake.handshakes()[0].target);
  EXPECT_EQ(parsed["handshakes"][0]["headers"]["Cookie"], "ttwid=" + fake.handshakes()[0].header("Cookie").substr(6));
  // Keys in the documented order.
  EXPECT_LT(state.body.find("\"pushClients\""), state.body.find("\"handshakes\""));
  EXPECT_LT(state.body.find("\"handshakes\""), state.body.find("\"pageRequests\""));

  const std::string close = R"({"mode":"tcp"})";
  HttpAnswer closed = request(fake.origin() + "/_fake/close", fake.caFile(), &close);
  EXPECT_EQ(closed.body, "1");
  EXPECT_TRUE(room->waitForThreadsToEnd(20s));
  EXPECT_EQ(request(fake.origin() + "/_fake/state", fake.caFile(), nullptr).body.find("\"pushClients\":0"), 1u);
}

}  // namespace
}  // namespace ovantra::room::testing
