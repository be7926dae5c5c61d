// The streamer's account as the page sees it: signed in by the session's cookie, the name the
// sign-in window read, every change reported once, and the sign-in's thread ending with the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/site_account.hpp"
#include "platform/files.hpp"

namespace ovantra::app {
namespace {

using namespace std::chrono_literals;

// A browser session whose cookies the test sets, and whose sign-in window waits for the test.
class ScriptedBrowser final : public room::SiteSession, public room::SessionWindows {
 public:
  Result<room::RoomPage> load(const std::string&, std::stop_token) override { return room::RoomPage{}; }
  Result<std::string> sign(const room::SignRequest&, std::stop_token) override { return std::string(); }
  Result<std::string> cookieHeader(const std::string& url) override {
    std::lock_guard lock(mutex);
    askedFor = url;
    return cookies;
  }
  void release() override {}

  Result<room::SignInOutcome> signIn(const std::string& url, const std::string& site, std::stop_token stop) override {
    std::unique_lock lock(mutex);
    signInUrl = url;
    signInSite = site;
    windowOpen = true;
    changed.notify_all();
    const bool done = changed.wait(lock, stop, [&] { return outcome.has_value(); });
    windowOpen = false;
    changed.notify_all();
    if (!done) return connectCancelled();
    Result<room::SignInOutcome> given = std::move(*outcome);
    outcome.reset();
    return given;
  }
  Status signOut() override {
    std::lock_guard lock(mutex);
    ++signOuts;
    cookies = std::string("ttwid=t");
    return signOutResult;
  }
  Result<room::RoomPage> verify(std::chrono::milliseconds, std::stop_token) override { return room::RoomPage{}; }

  // The person scans the code: the site sets its cookie and the window closes.
  void finishSignIn(Result<room::SignInOutcome> result, Result<std::string> nowCookies) {
    std::lock_guard lock(mutex);
    cookies = std::move(nowCookies);
    outcome = std::move(result);
    changed.notify_all();
  }
  bool waitForWindow(bool open) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return windowOpen == open; });
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  Result<std::string> cookies = std::string("ttwid=t");
  std::optional<Result<room::SignInOutcome>> outcome;
  Status signOutResult;
  bool windowOpen = false;
  int signOuts = 0;
  std::string askedFor, signInUrl, signInSite;
};

class SiteAccountTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::unique_ptr<SiteAccount> makeAccount() {
    SiteAccountOptions options;
    options.session = browser;
    options.windows = browser;
    options.signInUrl = "https://127.0.0.1:9/login";
    options.siteUrl = "https://127.0.0.1:9/";
    options.nameFile = folder + "/account.json";
    options.changed = [this](const AccountStatus& now) {
      std::lock_guard lock(mutex);
      reports.push_back(now);
      reported.notify_all();
    };
    return std::make_unique<SiteAccount>(std::move(options));
  }
  // Waits for the reports to reach `count`; gives the last one.
  AccountStatus reportNumber(size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(reported.wait_for(lock, 5s, [&] { return reports.size() >= count; })) << "only " << reports.size();
    return reports.empty() ? AccountStatus{} : reports.back();
  }
  size_t reportCount() {
    std::lock_guard lock(mutex);
    return reports.size();
  }

  const std::string folder = "site-account-" + std::to_string(::getpid());
  std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<AccountStatus> reports;
};

TEST_F(SiteAccountTest, SigningInAndOutReportsEachChangeOnceWithTheNameTheWindowRead) {
  auto account = makeAccount();
  EXPECT_EQ(account->status(), (AccountStatus{true, false, "", false, ""}));
  EXPECT_EQ(browser->askedFor, "https://127.0.0.1:9/");
  EXPECT_EQ(account->status(), (AccountStatus{true, false, "", false, ""}));
  EXPECT_EQ(reportCount(), 1u);  // the same state twice is one report

  ASSERT_TRUE(account->signIn().ok());
  ASSERT_TRUE(browser->waitForWindow(true));
  EXPECT_EQ(browser->signInUrl, "https://127.0.0.1:9/login");
  EXPECT_EQ(browser->signInSite, "https://127.0.0.1:9/");
  EXPECT_EQ(reportNumber(2), (AccountStatus{true, false, "", true, ""}));
  // One window at a time, and no sign-out under it.
  EXPECT_FALSE(account->signIn().ok());
  EXPECT_FALSE(account->signOut().ok());
  EXPECT_EQ(browser->signOuts, 0);

  browser->finishSignIn(room::SignInOutcome{true, "测试观众"}, std::string("ttwid=t; sessionid=s3cr3t"));
  EXPECT_EQ(reportNumber(3), (AccountStatus{true, true, "测试观众", false, ""}));

  // The name outlives the program; nothing of the cookie goes into its file.
  platform::WholeFile kept = platform::readWholeFile((folder + "/account.json").c_str());
  ASSERT_TRUE(kept.bytes.has_value());
  EXPECT_EQ(kept.bytes->find("s3cr3t"), std::string::npos);
  EXPECT_EQ(makeAccount()->status(), (AccountStatus{true, true, "测试观众", false, ""}));

  ASSERT_TRUE(account->signOut().ok());
  EXPECT_EQ(browser->signOuts, 1);
  EXPECT_EQ(reportNumber(5).signedIn, false);  // the second account above reported once too
  EXPECT_FALSE(std::filesystem::exists(folder + "/account.json"));
}

TEST_F(SiteAccountTest, AWindowClosedBeforeSigningInOrAnUnreadableStoreLeavesOneSignedOut) {
  auto account = makeAccount();
  ASSERT_TRUE(account->signIn().ok());
  ASSERT_TRUE(browser->waitForWindow(true));
  browser->finishSignIn(room::SignInOutcome{false, ""}, std::string("ttwid=t"));
  ASSERT_TRUE(browser->waitForWindow(false));
  EXPECT_EQ(reportNumber(2), (AccountStatus{true, false, "", false, ""}));
  // A second try opens the window again.
  ASSERT_TRUE(account->signIn().ok());
  ASSERT_TRUE(browser->waitForWindow(true));
  browser->finishSignIn(Error{"网页会话: 窗口打不开"}, Error{"网页会话: cookie 读取失败"});
  // The page is told why, until the next window opens.
  EXPECT_EQ(reportNumber(4), (AccountStatus{true, false, "", false, "登录失败: 网页会话: 窗口打不开"}));
  EXPECT_EQ(accountValue(reportNumber(4))["error"], "登录失败: 网页会话: 窗口打不开");
  ASSERT_TRUE(account->signIn().ok());
  ASSERT_TRUE(browser->waitForWindow(true));
  EXPECT_EQ(reportNumber(5), (AccountStatus{true, false, "", true, ""}));
  browser->finishSignIn(room::SignInOutcome{false, ""}, std::string("ttwid=t"));
  ASSERT_TRUE(browser->waitForWindow(false));
  // A session the site ended: its cookie went, and so did the sign-in.
  browser->finishSignIn(room::SignInOutcome{}, std::string("sessionid="));
  EXPECT_FALSE(account->status().signedIn);
}

TEST_F(SiteAccountTest, TheProgramsEndClosesAnOpenSignInWindowAndNoNewOneStarts) {
  auto account = makeAccount();
  ASSERT_TRUE(account->signIn().ok());
  ASSERT_TRUE(browser->waitForWindow(true));
  account->stop();  // returns only once the window's wait has given up
  EXPECT_FALSE(browser->windowOpen);
  EXPECT_FALSE(account->signIn().ok());
  EXPECT_FALSE(account->status().signingIn);
}

TEST_F(SiteAccountTest, AFailedSignOutSaysSo) {
  browser->signOutResult = Error{"网页会话: 新的存储目录建不了"};
  auto account = makeAccount();
  Status out = account->signOut();
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message.find("新的存储目录建不了"), std::string::npos);
}

}  // namespace
}  // namespace ovantra::app
