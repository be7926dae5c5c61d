// Signed in or not by the cookie's name, where a person signs in, and a room whose page asks for a
// verification: a person's window, once per Connect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "room/room.hpp"
#include "room/session_windows.hpp"

namespace ovantra::room {
namespace {

TEST(SignInCookie, OnlyANonEmptySessionCookieCounts) {
  struct Case {
    std::string header;
    bool signedIn;
  };
  const std::vector<Case> table = {
      {"", false},
      {"ttwid=t; odin_tt=o", false},
      {"sessionid=abc", true},
      {"ttwid=t; sessionid_ss=abc", true},
      {"ttwid=t;  sessionid = abc ", true},
      {"sessionid=; ttwid=t", false},        // cleared by the site, still listed
      {"xsessionid=abc; sessionidx=1", false},
      {"sid_tt=abc; uid_tt=u", false},        // other cookies of a signed-in browser do not decide
      {"ttwid=sessionid=abc", false},         // the name only, never a value
      {"sessionid", false},
  };
  for (const Case& c : table) EXPECT_EQ(holdsSignInCookie(c.header), c.signedIn) << c.header;
}

TEST(SignInPage, IsTheHomePageOfTheLiveOriginsSite) {
  struct Case {
    std::string origin;
    std::string page;
  };
  const std::vector<Case> table = {
      {"https://live.douyin.com", "https://www.douyin.com/"},
      {"https://live.douyin.com/", "https://www.douyin.com/"},
      {"https://douyin.com", "https://www.douyin.com/"},
      {"https://a.b.example.org:8443", "https://www.example.org:8443/"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"},
      {"http://localhost:9000", "http://localhost:9000/"},
      {"https://[::1]:8443", "https://[::1]:8443/"},
  };
  for (const Case& c : table) EXPECT_EQ(defaultSignInUrl(c.origin), c.page) << c.origin;
}

constexpr const char* kRoomPage = R"(<html><script>x("{\"roomId\":\"7319000000000000001\"}")</script></html>)";
constexpr const char* kVerificationPage = "<html><body>请完成下列验证后继续</body></html>";

// A browser whose first page asks for a verification.
class GuardedSite final : public SiteSession, public SessionWindows {
 public:
  Result<RoomPage> load(const std::string&, std::stop_token) override {
    ++loads;
    return RoomPage{200, kVerificationPage, {}};
  }
  Result<std::string> sign(const SignRequest&, std::stop_token) override { return std::string("signed"); }
  Result<std::string> cookieHeader(const std::string&) override { return std::string("ttwid=t"); }
  void release() override { ++released; }

  Result<SignInOutcome> signIn(const std::string&, const std::string&, std::stop_token) override {
    return SignInOutcome{};
  }
  Status signOut() override { return {}; }
  Result<RoomPage> verify(std::chrono::milliseconds wait, std::stop_token) override {
    ++verifications;
    lastWait = wait;
    return verified;
  }

  Result<RoomPage> verified = RoomPage{200, kRoomPage, {}};
  int loads = 0;
  int released = 0;
  int verifications = 0;
  std::chrono::milliseconds lastWait{0};
};

class QuietListener final : public RoomListener {
 public:
  void onChat(const ChatEvent&) override {}
  void onGift(const GiftEvent&) override {}
  void onLike(const LikeEvent&) override {}
  void onMember(const MemberEvent&) override {}
  void onStateChanged(RoomState, std::string) override {}
};

class RoomVerificationTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(visitorFile); }

  RoomSettings settings(WireProfile wire = WireProfile::Current) {
    RoomSettings made;
    made.endpoints.wire = wire;
    made.endpoints.liveOrigin = "https://127.0.0.1:9";
    made.site = site;
    made.verificationWindows = site;
    made.verificationWait = std::chrono::seconds(7);
    made.verificationShown = shown;
    made.visitorIdFile = visitorFile;
    made.onVerificationWait = [this] { ++waits; };
    return made;
  }

  Result<std::shared_ptr<Room>> create(RoomSettings s) {
    return Room::create("https://127.0.0.1:9/1234", std::make_shared<QuietListener>(), std::move(s));
  }

  std::shared_ptr<GuardedSite> site = std::make_shared<GuardedSite>();
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
  int waits = 0;
  const std::string visitorFile = "verification-visitor-" + std::to_string(::getpid());
};

TEST_F(RoomVerificationTest, APassedVerificationGivesTheRoomAndLaterAttemptsOpenNoSecondWindow) {
  Result<std::shared_ptr<Room>> first = create(settings());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(site->verifications, 1);
  EXPECT_EQ(site->lastWait, std::chrono::seconds(7));
  EXPECT_EQ(waits, 1);  // the status said so before the window opened
  EXPECT_EQ(site->loads, 1);

  // The reconnect of the same Connect meets the verification again: the page's reason, no window.
  Result<std::shared_ptr<Room>> again = create(settings());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "需要验证");
  EXPECT_EQ(site->verifications, 1);
  EXPECT_EQ(waits, 1);
}

TEST_F(RoomVerificationTest, AnUnfinishedVerificationFailsTheAttemptWithItsReason) {
  site->verified = Error{kVerificationUnfinished, 0, ErrorKind::Refused};
  Result<std::shared_ptr<Room>> made = create(settings());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, kVerificationUnfinished);
  EXPECT_GE(site->released, 1);  // nothing of the page stays loaded
}

TEST_F(RoomVerificationTest, APageThatStaysAVerificationAfterTheWindowIsStillRefused) {
  site->verified = RoomPage{200, kVerificationPage, {}};
  Result<std::shared_ptr<Room>> made = create(settings());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "需要验证");
}

TEST_F(RoomVerificationTest, NoWindowWithoutOneOrUnderTheLegacyWire) {
  RoomSettings without = settings();
  without.verificationWindows = nullptr;
  Result<std::shared_ptr<Room>> made = create(without);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "需要验证");

  // The legacy wire loads its page through the plain session and never asks a person.
  RoomSettings legacy = settings(WireProfile::Legacy);
  legacy.endpoints.liveOrigin = "http://127.0.0.1:1";
  (void)Room::create("http://127.0.0.1:1/1234", std::make_shared<QuietListener>(), legacy);
  EXPECT_EQ(site->verifications, 0);
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace ovantra::room
