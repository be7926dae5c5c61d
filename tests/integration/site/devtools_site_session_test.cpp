// The site session in a real Chromium over the DevTools pipe, against the fake live site: one page
// load per attempt, the signature from the page's own script, the profile's cookies (a signed-in
// viewer's session among them) on the push handshake, and the page outcomes. And its windows, on
// a display of the test program's own: signing in, signing out, and a person's verification.

#include "shell/devtools_site_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_live.hpp"
#include "log/log.hpp"
#include "platform/child_process.hpp"
#include "room/room.hpp"
#include "test_support.hpp"

namespace ovantra::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using testing::FakeLiveOptions;

bool contains(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

std::string page(const std::string& head, const std::string& body = "<p>room</p>") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head + "</head><body>" + body + "</body></html>";
}

bool requested(const FakeLive& fake, const std::string& target) {
  auto requests = fake.pageRequests();
  return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; });
}

room::SignRequest signRequest(const std::string& md5) {
  return {.pageUrl = "", .userAgent = room::kCurrentUserAgent, .stubMd5 = md5};
}

// The stub of a room the way a push address has it.
const std::string kMd5 = room::md5Hex(room::pushStub("7319000000000000001", "7300000000000000042"));

// The page's signing function appears only some time after the page loaded, as on a slow page.
const std::string kLateFunction = FakeLive::signingScript() +
                                  "<script>var later = window.byted_acrawler; delete window.byted_acrawler;"
                                  "setTimeout(function () { window.byted_acrawler = later; }, 700);</script>";

// The fake's signing function, telling the site about every stub it is asked to sign: a stub the
// session should have refused shows up as a request to "/signed/<stub>".
const std::string kTellingFunction =
    FakeLive::signingScript() +
    "<script>var sign = window.byted_acrawler.frontierSign;"
    "window.byted_acrawler.frontierSign = function (headers) {"
    "  navigator.sendBeacon('/signed/' + encodeURIComponent(headers['X-MS-STUB']));"
    "  return sign(headers); };</script>";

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

// The display the windows open on: an Xvfb of the test program's own, started at the first window
// case, so that no window reaches a desktop the tests may run on. Empty: none could start.
std::string testDisplay() {
#ifdef OVANTRA_XVFB
  // The server lives as long as our end of its input pipe: a shell ends it once that pipe closes,
  // however this program ends (a test killed at its time limit leaves no server behind).
  struct Server {
    std::unique_ptr<platform::PipedChild> process;
    ~Server() {
      if (!process) return;
      process->closeWriting();
      (void)process->endedWithin(5s);
    }
  };
  static Server server;
  static const std::string display = [] {
    // Xvfb picks a free display and writes its number to its descriptor 4, our reading end.
    auto started = platform::PipedChild::start(
        "/bin/sh", {"-c", "\"$0\" -displayfd 4 -screen 0 1280x800x24 -nolisten tcp & cat <&3 >/dev/null; kill $!",
                    OVANTRA_XVFB});
    if (!started) return std::string();
    server.process = std::move(started).value();
    std::string number;
    char c;
    while (server.process->read(&c, 1) == 1 && c != '\n') number.push_back(c);
    return number.empty() ? std::string() : ":" + number;
  }();
  return display;
#else
  return {};
#endif
}

// Stops a call running on another thread when the test leaves early, so that its future's wait
// ends; declared after the future, it goes first.
struct StopOnExit {
  std::stop_source& stop;
  ~StopOnExit() { stop.request_stop(); }
};

// What encodeURIComponent makes of text that has no character it keeps but letters and digits.
std::string uriComponent(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

// Whether any file under `root` holds `secret`, read byte for byte (links are not followed).
bool anyFileHolds(const std::filesystem::path& root, const std::string& secret) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!std::filesystem::is_regular_file(it->symlink_status())) continue;
    std::ifstream file(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(secret) != std::string::npos) return true;
  }
  return false;
}

class DevToolsSiteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the programs do: a write to a browser that has just gone fails rather than ends the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    FakeLiveOptions options;
    options.wire = testing::FakeWire::Current;
    options.internalId = "456";
    options.pageUserUniqueId = "7412345678901234567";
    options.giftsNeedSession = true;
    live = std::make_unique<FakeLive>(options);
    std::filesystem::remove_all(scratch);
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  DevToolsSiteOptions optionsFor(const std::filesystem::path& profile) {
    DevToolsSiteOptions options;
    options.browser = OVANTRA_CHROMIUM;
    options.profileDir = profile.string();
    options.userAgent = room::kCurrentUserAgent;
    options.extraCaFile = live->caFile();
    // Chromium will not start as root with its sandbox; users are never root, and the program's
    // own defaults never pass this.
    if (::geteuid() == 0) options.extraArguments.push_back("--no-sandbox");
    return options;
  }
  std::shared_ptr<room::SiteSession> session() { return makeDevToolsSiteSession(optionsFor(scratch / "profile")); }
  room::BrowserSite browserSite() { return makeDevToolsSite(optionsFor(scratch / "profile")); }

  // Windows open on the test's own display; false: there is none.
  bool withDisplay() {
    const std::string display = testDisplay();
    if (display.empty()) return false;
    testing::setEnvironmentVariable("DISPLAY", display);
    return true;
  }

  bool holdsSession(room::SiteSession& site) {
    Result<std::string> cookies = site.cookieHeader(live->origin() + "/");
    return cookies.ok() && contains(cookies.value(), "sessionid=" + live->sessionId());
  }

  // Signs in through the fake's own QR page: scanned as soon as the window shows it.
  Result<room::SignInOutcome> signInWithScan(room::SessionWindows& windows) {
    std::stop_source stop;
    auto signing = std::async(std::launch::async, [&] {
      return windows.signIn(live->origin() + "/login", live->origin() + "/", stop.get_token());
    });
    if (!live->waitUntil([&] { return live->scan() > 0; }, 30s)) {
      ADD_FAILURE() << "no sign-in page waited for its scan";
      stop.request_stop();
    }
    return signing.get();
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

// The fake site's own pages, in a real browser: its QR sign-in page signs the browser in once the
// code is scanned, its pages then show the account, and an expired session shows nobody; a room
// behind verification is the room page once the verification is completed.
TEST_F(DevToolsSiteSessionTest, TheFakeSitesSignInAndVerificationWorkInABrowser) {
  const std::string account = R"(<span data-e2e="account-name">测试观众</span>)";
  auto site = session();
  const auto holdsSession = [&] {
    Result<std::string> cookies = site->cookieHeader(live->origin() + "/");
    return cookies.ok() && cookies.value().find("sessionid=" + live->sessionId()) != std::string::npos;
  };
  Result<room::RoomPage> signIn = site->load(live->origin() + "/login", {});
  ASSERT_TRUE(signIn.ok()) << signIn.error().message;
  EXPECT_NE(signIn.value().body.find("扫码登录"), std::string::npos);
  // The page polls; nothing signs it in before the scan.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(holdsSession());
  EXPECT_EQ(live->scan(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holdsSession() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(holdsSession()) << "the sign-in page did not pick up its scan";

  Result<room::RoomPage> room = site->load(live->origin() + "/123", {});
  ASSERT_TRUE(room.ok()) << room.error().message;
  EXPECT_EQ(room::classifyRoomPage(room.value()), room::PageOutcome::Room);
  EXPECT_NE(room.value().body.find(account), std::string::npos);
  live->expireSession();
  room = site->load(live->origin() + "/123", {});
  ASSERT_TRUE(room.ok()) << room.error().message;
  EXPECT_EQ(room.value().body.find(account), std::string::npos) << "an expired session still shows the account";

  live->requireVerification();
  Result<room::RoomPage> asked = site->load(live->origin() + "/123", {});
  ASSERT_TRUE(asked.ok()) << asked.error().message;
  EXPECT_EQ(room::classifyRoomPage(asked.value()), room::PageOutcome::Verification);
  // Completed elsewhere (the fake's control call), the page notices and loads the room again.
  const size_t loads = live->pageRequests().size();
  live->completeVerification();
  EXPECT_TRUE(live->waitUntil([&] { return live->pageRequests().size() > loads; }, 10s))
      << "the verification page did not load the room again";
  Result<room::RoomPage> verified = site->load(live->origin() + "/123", {});
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  EXPECT_EQ(room::classifyRoomPage(verified.value()), room::PageOutcome::Room);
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


struct SignCase {
  const char* name;
  std::string head;                     // the page's <head> content; the page answers 200
  std::string expected;                 // the signature, or empty when an error is expected
  std::vector<std::string> said;  // what the error message must hold
};

TEST_F(DevToolsSiteSessionTest, SignsWithThePageFunctionOrSaysWhyNot) {
  DevToolsSiteOptions options = optionsFor(scratch / "profile");
  options.functionWait = 1500ms;
  auto site = makeDevToolsSiteSession(options);
  const std::vector<SignCase> table = {
      {"the page defines the function", FakeLive::signingScript(), FakeLive::expectedSignature(kMd5), {}},
      {"the function comes later", kLateFunction, FakeLive::expectedSignature(kMd5), {}},
      {"no function", "<script>window.byted_acrawler = {};</script>", "", {"window.byted_acrawler.frontierSign"}},
      {"the function throws",
       "<script>window.byted_acrawler = { frontierSign: function () { throw new Error('stub rejected by fake'); } };"
       "</script>",
       "",
       {"stub rejected by fake"}},
      {"X-Bogus is a number",
       "<script>window.byted_acrawler = { frontierSign: function () { return { 'X-Bogus': 42 }; } };</script>",
       "",
       {"X-Bogus", "number"}},
      {"no result",
       "<script>window.byted_acrawler = { frontierSign: function () {} };</script>",
       "",
       {"X-Bogus", "undefined"}},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const SignCase& c = table[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/room-" + std::to_string(i);
    live->setPage(path, {200, page(c.head), {}, ""});
    Result<room::RoomPage> loaded = site->load(live->origin() + path, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    Result<std::string> signature = site->sign(signRequest(kMd5), {});
    if (!c.expected.empty()) {
      ASSERT_TRUE(signature.ok()) << signature.error().message;
      EXPECT_EQ(signature.value(), c.expected);
    } else {
      ASSERT_FALSE(signature.ok()) << signature.value();
      for (const auto& words : c.said) {
        EXPECT_TRUE(contains(signature.error().message, words)) << words << " in " << signature.error().message;
      }
    }
  }

  // Each page was asked for once, with the session's browser identity.
  const auto requests = live->pageRequests();
  ASSERT_EQ(requests.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/room-" + std::to_string(i));
    EXPECT_EQ(requests[i].header("User-Agent"), room::kCurrentUserAgent) << requests[i].target;
  }
}

TEST_F(DevToolsSiteSessionTest, CallsAtTheSameTimeAreTakenOneAfterAnother) {
  auto site = session();
  // The function comes late, so the first signing is still waiting for it when the others come.
  live->setPage("/room", {200, page(kLateFunction), {"seen=room-page; Path=/; Secure"}, ""});
  ASSERT_TRUE(site->load(live->origin() + "/room", {}).ok());

  const std::vector<std::string> stubs = {room::md5Hex("first stub"), room::md5Hex("second stub"),
                                          room::md5Hex("third stub"), room::md5Hex("fourth stub")};
  std::vector<std::future<Result<std::string>>> signings;
  std::vector<std::future<Result<std::string>>> cookieReads;
  for (const std::string& stub : stubs) {
    signings.push_back(std::async(std::launch::async, [&, stub] { return site->sign(signRequest(stub), {}); }));
    cookieReads.push_back(std::async(std::launch::async, [&] { return site->cookieHeader(live->origin() + "/"); }));
  }
  for (size_t i = 0; i < stubs.size(); ++i) {
    Result<std::string> signature = signings[i].get();
    ASSERT_TRUE(signature.ok()) << i << ": " << signature.error().message;
    EXPECT_EQ(signature.value(), FakeLive::expectedSignature(stubs[i])) << i;
    Result<std::string> cookies = cookieReads[i].get();
    ASSERT_TRUE(cookies.ok()) << i << ": " << cookies.error().message;
    EXPECT_TRUE(contains(cookies.value(), "seen=room-page")) << i << ": " << cookies.value();
  }
  EXPECT_EQ(live->pageRequests().size(), 1u);  // nobody loaded the page again
}

TEST_F(DevToolsSiteSessionTest, BadStubsAreRefusedBeforeThePageSeesThem) {
  auto site = session();
  live->setPage("/room", {200, page(kTellingFunction), {}, ""});
  ASSERT_TRUE(site->load(live->origin() + "/room", {}).ok());
  struct Case {
    const char* name;
    std::string stub;
  };
  const std::vector<Case> table = {
      {"empty", ""},
      {"short", kMd5.substr(1)},
      {"long", kMd5 + "0"},
      {"upper case", "0123456789ABCDEF0123456789abcdef"},
      {"script in it", "\");fetch('/injected');(\"0123456789abcdef"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Result<std::string> signature = site->sign(signRequest(c.stub), {});
    ASSERT_FALSE(signature.ok()) << signature.value();
    EXPECT_TRUE(contains(signature.error().message, "签名失败")) << signature.error().message;
  }
  // A good stub afterwards reaches the page, and its word to the site comes after anything the
  // refused ones could have sent.
  Result<std::string> signature = site->sign(signRequest(kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
  ASSERT_TRUE(live->waitUntil([&] { return requested(*live, "/signed/" + kMd5); }));
  std::vector<std::string> targets;
  for (const auto& r : live->pageRequests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/room", "/signed/" + kMd5}));
}

TEST_F(DevToolsSiteSessionTest, APageThatCannotBeHadIsAnError) {
  struct Case {
    const char* name;
    std::function<std::string()> url;  // made when the case runs
    bool trustTheFake;
    std::string reason;
  };
  const std::vector<Case> table = {
      {"a site that has gone away", [] { return FakeLive().origin() + "/123"; }, true, "页面加载失败"},
      {"a certificate the session was not given", [&] { return live->origin() + "/123"; }, false, "ERR_CERT"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    DevToolsSiteOptions options = optionsFor(scratch / c.name);
    if (!c.trustTheFake) options.extraCaFile.clear();
    auto site = makeDevToolsSiteSession(options);
    Result<room::RoomPage> loaded = site->load(c.url(), {});
    ASSERT_FALSE(loaded.ok()) << loaded.value().status;
    EXPECT_TRUE(contains(loaded.error().message, c.reason)) << loaded.error().message;
    EXPECT_NE(loaded.error().kind, ErrorKind::Timeout) << loaded.error().message;
  }
  // The untrusted certificate ended the connection before any request went over it.
  EXPECT_TRUE(live->pageRequests().empty());
}

TEST_F(DevToolsSiteSessionTest, AStopRequestEndsTheWaitAndTheSessionStaysUsable) {
  DevToolsSiteOptions options = optionsFor(scratch / "profile");
  options.functionWait = 60s;
  auto site = makeDevToolsSiteSession(options);
  // No signing function, ever; every look for it tells the site, so the test knows the signing
  // is under way.
  live->setPage("/never", {200,
                           page("<script>Object.defineProperty(window, 'byted_acrawler', { get: function () {"
                                " navigator.sendBeacon('/looked'); return undefined; } });</script>"),
                           {},
                           ""});
  live->setPage("/room", {200, page(FakeLive::signingScript()), {}, ""});
  const std::string md5 = room::md5Hex("a stub");

  // Stopped before it began, the first load starts nothing, not even the browser.
  std::stop_source before;
  before.request_stop();
  Result<room::RoomPage> notLoaded = site->load(live->origin() + "/room", before.get_token());
  ASSERT_FALSE(notLoaded.ok());
  EXPECT_EQ(notLoaded.error().kind, ErrorKind::Cancelled) << notLoaded.error().message;
  EXPECT_FALSE(requested(*live, "/room"));

  ASSERT_TRUE(site->load(live->origin() + "/never", {}).ok());
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return site->sign(signRequest(md5), stop.get_token()); });
  ASSERT_TRUE(live->waitUntil([&] { return requested(*live, "/looked"); }));
  stop.request_stop();
  // A wait that did not heed the stop would go on for the minute of its function wait, and end
  // as a timeout.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  Result<std::string> cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled) << cancelled.error().message;

  Result<room::RoomPage> loaded = site->load(live->origin() + "/room", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  Result<std::string> signature = site->sign(signRequest(md5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(md5));
}

// With the browser running and a page loaded, what must not reach the browser at all, and what
// must not wait: a stopped load, an address that is no web page, a signing with no page loaded.
TEST_F(DevToolsSiteSessionTest, WhatCannotBeDoneIsRefusedAtOnce) {
  auto site = session();
  ASSERT_TRUE(site->load(live->origin() + "/123", {}).ok());
  const size_t loads = live->pageRequests().size();

  std::stop_source stopped;
  stopped.request_stop();
  Result<room::RoomPage> cancelled = site->load(live->origin() + "/124", stopped.get_token());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

  const std::filesystem::path local = std::filesystem::absolute(scratch / "local.html");
  std::ofstream(local) << "<p>a file of this machine</p>";
  for (const std::string& address : {"file://" + local.string(), std::string("about:blank"),
                                     std::string("https:///no-host"), std::string("javascript:1")}) {
    Result<room::RoomPage> refused = site->load(address, {});
    ASSERT_FALSE(refused.ok()) << address;
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid) << address;
  }
  // The failed loads let the page go: nothing is signed until a load succeeds again.
  const room::SignRequest request{live->origin() + "/123", room::kCurrentUserAgent, std::string(32, 'a')};
  Result<std::string> unsigned_ = site->sign(request, {});
  ASSERT_FALSE(unsigned_.ok());
  EXPECT_NE(unsigned_.error().message.find("没有加载好的页面"), std::string::npos) << unsigned_.error().message;
  EXPECT_NE(unsigned_.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(live->pageRequests().size(), loads);

  ASSERT_TRUE(site->load(live->origin() + "/123", {}).ok());
  EXPECT_TRUE(site->sign(request, {}).ok());
  site->release();
  Result<std::string> released = site->sign(request, {});
  ASSERT_FALSE(released.ok());
  EXPECT_NE(released.error().message.find("没有加载好的页面"), std::string::npos) << released.error().message;
}

// The fake's QR page in the sign-in window, scanned: the session holds the site's sign-in and
// knows the account's name, and the room goes on signed in, in a headless browser again. A room's
// load that comes while the window is open waits for it (a second browser on the profile would be
// refused its lock), and a second sign-in is refused at once.
TEST_F(DevToolsSiteSessionTest, SignsInThroughTheSitesPageAndTheRoomGoesOnSignedIn) {
  if (!withDisplay()) GTEST_SKIP() << "no Xvfb for the sign-in window";
  auto site = browserSite();
  // A headless browser has the profile first: the window must take it over.
  ASSERT_TRUE(site.session->load(live->origin() + "/123", {}).ok());
  ASSERT_FALSE(holdsSession(*site.session));

  std::stop_source stop;
  auto signing = std::async(std::launch::async, [&] {
    return site.windows->signIn(live->origin() + "/login", live->origin() + "/", stop.get_token());
  });
  StopOnExit stopIfLeft{stop};
  // The fake served the sign-in page: the window stays open until the page picks up its scan.
  ASSERT_TRUE(live->waitUntil([&] { return live->scan() > 0; }, 30s)) << "no sign-in page waited for its scan";
  Result<room::SignInOutcome> again = site.windows->signIn(live->origin() + "/login", live->origin() + "/", {});
  ASSERT_FALSE(again.ok()) << "a second sign-in window opened";
  EXPECT_EQ(again.error().kind, ErrorKind::Invalid) << again.error().message;
  auto loading = std::async(std::launch::async, [&] { return site.session->load(live->origin() + "/123", {}); });

  Result<room::SignInOutcome> outcome = signing.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome.value().signedIn);
  EXPECT_EQ(outcome.value().name, FakeLiveOptions{}.accountName);
  Result<room::RoomPage> loaded = loading.get();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_TRUE(contains(loaded.value().body, "data-e2e=\"account-name\"")) << "the load did not wait for the sign-in";
  EXPECT_TRUE(holdsSession(*site.session));
  Result<std::string> signature = site.session->sign(signRequest(kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
  EXPECT_EQ(quiet.out().find(live->sessionId()), std::string::npos);
  EXPECT_EQ(quiet.err().find(live->sessionId()), std::string::npos);
}

// A sign-in window that ends without a sign-in: the person closes it (here the page closes its
// own window, which the browser takes as it takes the window's close button), or the caller stops.
// Either way the window's browser is gone when the call returns: the profile serves another
// session's browser. Meanwhile the window kept its title, whatever the page's was.
TEST_F(DevToolsSiteSessionTest, ASignInWindowClosedOrStoppedEndsWithoutASignIn) {
  if (!withDisplay()) GTEST_SKIP() << "no Xvfb for the sign-in window";
  live->setPage("/closing",
                {200,
                 page("<title>站点自己的标题</title>",
                      "<script>setTimeout(function () {"
                      " navigator.sendBeacon('/title/' + encodeURIComponent(document.title));"
                      " document.title = '页面脚本的标题';"
                      " setTimeout(function () {"
                      "  navigator.sendBeacon('/title-after/' + encodeURIComponent(document.title));"
                      "  setTimeout(function () { window.close(); }, 300); }, 300); }, 300);</script>"),
                 {},
                 ""});
  live->setPage("/waiting", {200, page("<title>扫码登录</title>", "<p>请使用抖音扫码</p>"), {}, ""});
  struct Case {
    const char* name;
    const char* path;
    bool stop;
  };
  for (const Case& c : {Case{"the person closes the window", "/closing", false}, Case{"the caller stops", "/waiting", true}}) {
    SCOPED_TRACE(c.name);
    auto site = browserSite();
    std::stop_source stop;
    auto signing = std::async(std::launch::async, [&] {
      return site.windows->signIn(live->origin() + c.path, live->origin() + "/", stop.get_token());
    });
    StopOnExit stopIfLeft{stop};
    ASSERT_TRUE(live->waitUntil([&] { return requested(*live, c.path); }, 30s)) << "the window did not show the page";
    if (c.stop) stop.request_stop();
    ASSERT_EQ(signing.wait_for(30s), std::future_status::ready) << "the sign-in did not end";
    Result<room::SignInOutcome> outcome = signing.get();
    if (c.stop) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, ErrorKind::Cancelled) << outcome.error().message;
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_FALSE(outcome.value().signedIn);
      EXPECT_TRUE(outcome.value().name.empty());
    }
    Result<room::RoomPage> loaded = session()->load(live->origin() + "/123", {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  }
  const std::string title = uriComponent(room::kSignInTitle);
  EXPECT_TRUE(live->waitUntil([&] { return requested(*live, "/title/" + title); })) << "its own <title> won";
  EXPECT_TRUE(live->waitUntil([&] { return requested(*live, "/title-after/" + title); })) << "its script's title won";
}

// Signing out forgets the account: the session's cookies hold no sign-in any more, and no file
// under the profile's root holds the session's secret, whichever copy the site's pages left (here
// the page the sign-in went on to keeps one in its local storage, which the browser writes out as
// it stands: a copy the check can see, unlike the cookie database's).
TEST_F(DevToolsSiteSessionTest, SigningOutLeavesNoSignInAndNoCopyOfItOnDisk) {
  if (!withDisplay()) GTEST_SKIP() << "no Xvfb for the sign-in window";
  const std::string secret = live->sessionId();
  live->setPage("/", {200, page("<script>localStorage.setItem('copy', '" + secret + "');</script>"), {}, ""});
  auto site = browserSite();
  Result<room::SignInOutcome> outcome = signInWithScan(*site.windows);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_TRUE(outcome.value().signedIn);
  // The window's browser closed and wrote its store out.
  ASSERT_TRUE(anyFileHolds(scratch / "profile", secret)) << "the store holds no copy to look for";
  // A headless browser runs on the store when the sign-out comes.
  ASSERT_TRUE(site.session->load(live->origin() + "/123", {}).ok());
  ASSERT_TRUE(holdsSession(*site.session));

  Status signedOut = site.windows->signOut();
  ASSERT_TRUE(signedOut.ok()) << signedOut.error().message;
  EXPECT_FALSE(holdsSession(*site.session));
  EXPECT_FALSE(anyFileHolds(scratch / "profile", secret));
  Result<room::RoomPage> loaded = site.session->load(live->origin() + "/123", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_FALSE(contains(loaded.value().body, "account-name")) << "the site still sees the account";
  EXPECT_FALSE(anyFileHolds(scratch / "profile", secret));
}

// A room behind the site's verification: its page goes into the verification window, a person
// completes it there (here the fake's control call, which the page notices and loads the room
// again), and the attempt goes on with the room page, loaded again headless where it signs.
TEST_F(DevToolsSiteSessionTest, AVerificationPassedInTheWindowGivesTheRoomPage) {
  if (!withDisplay()) GTEST_SKIP() << "no Xvfb for the verification window";
  live->requireVerification();
  auto site = browserSite();
  Result<room::RoomPage> asked = site.session->load(live->origin() + "/123", {});
  ASSERT_TRUE(asked.ok()) << asked.error().message;
  ASSERT_EQ(room::classifyRoomPage(asked.value()), room::PageOutcome::Verification);
  const size_t loads = live->pageRequests().size();

  std::stop_source stop;
  auto verifying = std::async(std::launch::async, [&] { return site.windows->verify(60s, stop.get_token()); });
  StopOnExit stopIfLeft{stop};
  // The window asked for the room's page, and has the verification page again.
  ASSERT_TRUE(live->waitUntil([&] { return live->pageRequests().size() > loads; }, 30s));
  live->completeVerification();
  Result<room::RoomPage> verified = verifying.get();
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  EXPECT_EQ(room::classifyRoomPage(verified.value()), room::PageOutcome::Room);
  EXPECT_TRUE(contains(verified.value().body, "456")) << verified.value().body;
  Result<std::string> signature = site.session->sign(signRequest(kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
}

// A verification that is not finished fails the attempt: the person closes the window (here the
// page closes it), nobody comes before the wait is over, or the attempt is stopped. No page is
// left to sign with, and the session goes on: its headless browser has the profile again.
TEST_F(DevToolsSiteSessionTest, AVerificationNotFinishedFailsAndTheSessionGoesOn) {
  if (!withDisplay()) GTEST_SKIP() << "no Xvfb for the verification window";
  std::string closing = FakeLive::verificationPage();
  closing.insert(closing.find("</body>"),
                 "<script>setTimeout(function () {"
                 " navigator.sendBeacon('/title/' + encodeURIComponent(document.title));"
                 " setTimeout(function () { window.close(); }, 300); }, 300);</script>");
  live->setPage("/301", {200, closing, {}, ""});
  live->requireVerification();  // the other rooms' pages ask for it until it is completed
  struct Case {
    const char* name;
    const char* path;
    std::chrono::milliseconds wait;
    bool stop;
  };
  const std::vector<Case> table = {
      {"the person closes the window", "/301", 120s, false},
      {"nobody comes before the wait is over", "/302", 1500ms, false},
      {"the attempt is stopped", "/303", 120s, true},
  };
  auto site = browserSite();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Result<room::RoomPage> asked = site.session->load(live->origin() + c.path, {});
    ASSERT_TRUE(asked.ok()) << asked.error().message;
    ASSERT_EQ(room::classifyRoomPage(asked.value()), room::PageOutcome::Verification);
    const size_t loads = live->pageRequests().size();
    std::stop_source stop;
    auto verifying = std::async(std::launch::async, [&] { return site.windows->verify(c.wait, stop.get_token()); });
    StopOnExit stopIfLeft{stop};
    if (c.stop) {
      ASSERT_TRUE(live->waitUntil([&] { return live->pageRequests().size() > loads; }, 30s));
      stop.request_stop();
    }
    ASSERT_EQ(verifying.wait_for(60s), std::future_status::ready) << "the verification did not end";
    Result<room::RoomPage> verified = verifying.get();
    ASSERT_FALSE(verified.ok()) << verified.value().body;
    if (c.stop) {
      EXPECT_EQ(verified.error().kind, ErrorKind::Cancelled) << verified.error().message;
    } else {
      EXPECT_EQ(verified.error().message, room::kVerificationUnfinished);
    }
    Result<std::string> unsigned_ = site.session->sign(signRequest(kMd5), {});
    ASSERT_FALSE(unsigned_.ok());
    EXPECT_TRUE(contains(unsigned_.error().message, "没有加载好的页面")) << unsigned_.error().message;
  }
  EXPECT_TRUE(live->waitUntil([&] { return requested(*live, "/title/" + uriComponent(room::kVerificationTitle)); }))
      << "the verification window did not keep its title";
  live->completeVerification();
  Result<room::RoomPage> room = site.session->load(live->origin() + "/123", {});
  ASSERT_TRUE(room.ok()) << room.error().message;
  EXPECT_EQ(room::classifyRoomPage(room.value()), room::PageOutcome::Room);
  EXPECT_TRUE(site.session->sign(signRequest(kMd5), {}).ok());
}

}  // namespace
}  // namespace ovantra::shell
