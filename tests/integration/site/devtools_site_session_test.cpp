// The site session in a real Chromium over the DevTools pipe, against the fake live site: one page
// load per attempt, the signature from the page's own script, the profile's cookies (a signed-in
// viewer's session among them) on the push handshake, and the page outcomes.

#include "shell/devtools_site_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "fake_live.hpp"
#include "log/log.hpp"
#include "room/room.hpp"

namespace ovantra::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using testing::FakeLiveOptions;

class Heard : public room::RoomListener {
 public:
  void onChat(const room::ChatEvent& event) override { note(event.content); }
  void onGift(const room::GiftEvent& event) override { note("gift " + event.giftName); }
  void onLike(const room::LikeEvent&) override {}
  void onMember(const room::MemberEvent&) override {}
  void onStateChanged(room::RoomState, std::string) override {}
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return heard.size() >= count; });
    return heard;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(what));
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
};

class DevToolsSiteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLiveOptions options;
    options.wire = testing::FakeWire::Current;
    options.internalId = "456";
    options.pageUserUniqueId = "7412345678901234567";
    options.giftsNeedSession = true;
    live = std::make_unique<FakeLive>(options);
    std::filesystem::remove_all(scratch);
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  std::shared_ptr<room::SiteSession> session() {
    DevToolsSiteOptions options;
    options.browser = OVANTRA_CHROMIUM;
    options.profileDir = (scratch / "profile").string();
    options.userAgent = room::kCurrentUserAgent;
    options.extraCaFile = live->caFile();
    // Chromium will not start as root with its sandbox; users are never root, and the program's
    // own defaults never pass this.
    if (::geteuid() == 0) options.extraArguments.push_back("--no-sandbox");
    return makeDevToolsSiteSession(options);
  }

  room::RoomSettings settings(std::shared_ptr<room::SiteSession> site) {
    room::RoomSettings s;
    s.endpoints.wire = WireProfile::Current;
    s.endpoints.liveOrigin = live->origin();
    s.endpoints.pushHost = live->pushHost();
    s.endpoints.extraCaFile = live->caFile();
    s.site = std::move(site);
    s.visitorIdFile = (scratch / "visitor.json").string();
    return s;
  }

  std::filesystem::path scratch = std::filesystem::absolute(
      std::string("devtools-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<FakeLive> live;
  log::Capture quiet;
};

TEST_F(DevToolsSiteSessionTest, ASignedInProfileConnectsWithOnePageLoadAndHearsTheGifts) {
  {
    auto site = session();
    // What a person's sign-in leaves in the profile: the fake's session page sets its cookie.
    ASSERT_TRUE(site->load(live->origin() + "/_fake/session", {}).ok());
    Result<std::string> cookies = site->cookieHeader(live->origin() + "/");
    ASSERT_TRUE(cookies.ok()) << cookies.error().message;
    EXPECT_NE(cookies.value().find("sessionid=" + live->sessionId()), std::string::npos) << cookies.value();
  }
  // A new browser on the same profile: the session outlived the process that made it.
  auto site = session();
  auto heard = std::make_shared<Heard>();
  auto made = room::Room::create(live->origin() + "/123", heard, settings(site));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value()->internalId(), "456");
  EXPECT_EQ(made.value()->userUniqueId(), "7412345678901234567");
  Status connected = made.value()->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_TRUE(live->refusals().empty());  // the page's own script signed, and the fake agreed

  EXPECT_EQ(live->pageRequests().size(), 1u);
  EXPECT_EQ(live->pageRequests()[0].header("User-Agent"), room::kCurrentUserAgent);
  const std::string pushCookie = live->handshakes().back().header("Cookie");
  EXPECT_NE(pushCookie.find("sessionid=" + live->sessionId()), std::string::npos) << pushCookie;
  EXPECT_NE(pushCookie.find("ttwid="), std::string::npos) << pushCookie;

  live->push(testing::buildPushFrame({{"WebcastGiftMessage", testing::giftPayload("Ann", "小心心", 1), 0},
                                      {"WebcastChatMessage", testing::chatPayload("Ann", "hi"), 0}}));
  EXPECT_EQ(heard->waitFor(2), (std::vector<std::string>{"gift 小心心", "hi"}));
  (void)made.value()->disconnect();
  EXPECT_TRUE(made.value()->waitForThreadsToEnd(10s));
  // The secret never reached a log line.
  EXPECT_EQ(quiet.out().find(live->sessionId()), std::string::npos);
  EXPECT_EQ(quiet.err().find(live->sessionId()), std::string::npos);
}

TEST_F(DevToolsSiteSessionTest, APageWithoutTheRoomSaysWhatItWas) {
  struct Case {
    const char* path;
    testing::PageReply reply;
    std::string reason;
  };
  const std::vector<Case> table = {
      {"/201", {444, "", {}, ""}, "请求被拒绝 (HTTP 444)"},
      {"/202", {200, FakeLive::notLivePage(), {}, ""}, "直播间不存在或未开播"},
      {"/203", {200, FakeLive::verificationPage(), {}, ""}, "需要验证"},
  };
  auto site = session();
  for (const Case& c : table) {
    live->setPage(c.path, c.reply);
    auto made = room::Room::create(live->origin() + c.path, std::make_shared<Heard>(), settings(site));
    ASSERT_FALSE(made.ok()) << c.path;
    EXPECT_EQ(made.error().message, c.reason) << c.path;
  }
  EXPECT_EQ(live->pageRequests().size(), table.size());  // one load each
  EXPECT_TRUE(live->handshakes().empty());
}

TEST_F(DevToolsSiteSessionTest, AProfileServesOneBrowserAtATime) {
  auto first = session();
  ASSERT_TRUE(first->load(live->origin() + "/123", {}).ok());
  auto second = session();
  Result<room::RoomPage> refused = second->load(live->origin() + "/123", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("另一个浏览器会话"), std::string::npos) << refused.error().message;
  first.reset();  // its browser ends, and the profile is free again
  Result<room::RoomPage> loaded = second->load(live->origin() + "/123", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().status, 200);
  EXPECT_NE(loaded.value().body.find("456"), std::string::npos);
}

TEST_F(DevToolsSiteSessionTest, ABrowserThatCannotStartIsAnError) {
  DevToolsSiteOptions options;
  options.browser = (scratch / "no-such-browser").string();
  options.profileDir = (scratch / "profile").string();
  options.userAgent = room::kCurrentUserAgent;
  Result<room::RoomPage> loaded = makeDevToolsSiteSession(options)->load(live->origin() + "/123", {});
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("no-such-browser"), std::string::npos) << loaded.error().message;
}

}  // namespace
}  // namespace ovantra::shell
