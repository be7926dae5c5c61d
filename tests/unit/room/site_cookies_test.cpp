// A browser's session with a cookies.txt file beside it: which cookies the room's requests carry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "room/site_session.hpp"
#include "test_support.hpp"

namespace ovantra::room {
namespace {

// A browser whose store holds fixed cookies, and whose page work is not wanted here.
class StoreOnly final : public SiteSession {
 public:
  explicit StoreOnly(Result<std::string> cookies) : cookies(std::move(cookies)) {}
  Result<RoomPage> load(const std::string&, std::stop_token) override { return RoomPage{200, "page", {}}; }
  Result<std::string> sign(const SignRequest&, std::stop_token) override { return std::string("signed"); }
  Result<std::string> cookieHeader(const std::string&) override { return cookies; }
  void release() override { ++released; }
  Result<std::string> cookies;
  int released = 0;
};

class SiteCookiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    writeFile("#HttpOnly_.douyin.com\tTRUE\t/\tTRUE\t0\tsessionid\tfrom-file\n"
              ".douyin.com\tTRUE\t/\tTRUE\t0\tpassport\tp1\n");
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // Private to the user as the program's own private files are (mode 0600; on Windows an
  // access list for the user alone), which is what the cookie file must be.
  void writeFile(const std::string& text) { ASSERT_TRUE(platform::writePrivateFile(file, text)); }
  const std::string folder = "site-cookies-" + std::to_string(::getpid());
  const std::string file = folder + "/cookies.txt";
};

TEST_F(SiteCookiesTest, TheFilesCookiesComeFirstAndWinOverTheBrowsersOfTheSameName) {
  struct Case {
    std::string browser;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> table = {
      {"", "wss://webcast.douyin.com/push", "sessionid=from-file; passport=p1"},
      {"ttwid=t; sessionid=from-browser; odin=o", "wss://webcast.douyin.com/push",
       "sessionid=from-file; passport=p1; ttwid=t; odin=o"},
      {"ttwid=t", "ws://webcast.douyin.com/push", "ttwid=t"},  // the file's are secure cookies
      {"ttwid=t", "https://example.com/", "ttwid=t"},           // and belong to another site
  };
  for (const Case& c : table) {
    auto browser = std::make_shared<StoreOnly>(c.browser);
    Result<std::string> header = withCookieFile(browser, file)->cookieHeader(c.url);
    ASSERT_TRUE(header.ok()) << header.error().message;
    EXPECT_EQ(header.value(), c.expected) << c.browser << " " << c.url;
  }
}

TEST_F(SiteCookiesTest, ThePageIsTheBrowsersAndAFileOrBrowserProblemIsAnError) {
  auto browser = std::make_shared<StoreOnly>(std::string("ttwid=t"));
  auto site = withCookieFile(browser, file);
  ASSERT_TRUE(site->load("https://live.douyin.com/1", {}).ok());
  EXPECT_EQ(site->load("https://live.douyin.com/1", {}).value().body, "page");
  EXPECT_EQ(site->sign(SignRequest{}, {}).value(), "signed");
  site->release();
  EXPECT_EQ(browser->released, 1);

  // Others may read the file: refused at this use, though it was fine before.
  ASSERT_TRUE(ovantra::testing::letOthersRead(file, true));
  Result<std::string> refused = site->cookieHeader("wss://webcast.douyin.com/push");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.find("from-file"), std::string::npos) << refused.error().message;

  ASSERT_TRUE(ovantra::testing::letOthersRead(file, false));
  browser->cookies = Error{"浏览器已退出"};
  Result<std::string> broken = site->cookieHeader("wss://webcast.douyin.com/push");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "浏览器已退出");
}

}  // namespace
}  // namespace ovantra::room
