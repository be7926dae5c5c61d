// The site session in a real hidden WebKitGTK view with a store on disk, against the fake live
// site: one page load per attempt, the signature from the page's own script, the store's cookies
// (a signed-in viewer's session among them) on the push handshake, and the page outcomes. The
// program's main thread is the GTK thread and runs the main loop; the tests run on a thread of
// their own and call the session from there, as the room's connecting thread does.

#include "shell/webview_site_session.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_live.hpp"
#include "log/log.hpp"
#include "room/room.hpp"

namespace ovantra::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using testing::FakeLiveOptions;
using testing::PageReply;

// Runs `task` on the GTK thread and waits for it.
void onGtkThread(std::function<void()> task) {
  std::promise<void> done;
  std::function<void()> step = [&] {
    task();
    done.set_value();
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &step);
  done.get_future().get();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

class WebViewSiteSessionTest : public ::testing::Test {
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

  WebViewSiteOptions optionsFor(const std::filesystem::path& store) {
    WebViewSiteOptions options;
    options.storeDir = store.string();
    options.userAgent = room::kCurrentUserAgent;
    options.extraCaFile = live->caFile();
    options.pageLimit = 15s;
    options.functionWait = 5s;
    return options;
  }

  // Made on the GTK thread, used from this one.
  static std::shared_ptr<room::SiteSession> make(WebViewSiteOptions options) {
    std::shared_ptr<room::SiteSession> made;
    onGtkThread([&] { made = makeWebViewSiteSession(options); });
    return made;
  }
  std::shared_ptr<room::SiteSession> session() { return make(optionsFor(scratch / "store")); }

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
      std::string("webview-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<FakeLive> live;
  log::Capture quiet;
};

TEST_F(WebViewSiteSessionTest, ASignedInStoreConnectsWithOnePageLoadAndHearsTheGifts) {
  {
    auto site = session();
    // What a person's sign-in leaves in the store: the fake's session page sets its cookie.
    Result<room::RoomPage> signedIn = site->load(live->origin() + "/_fake/session", {});
    ASSERT_TRUE(signedIn.ok()) << signedIn.error().message;
    EXPECT_EQ(signedIn.value().status, 200);
    Result<std::string> cookies = site->cookieHeader(live->origin() + "/");
    ASSERT_TRUE(cookies.ok()) << cookies.error().message;
    EXPECT_TRUE(contains(cookies.value(), "sessionid=" + live->sessionId())) << cookies.value();
  }
  // A new view on the same store: the sign-in outlived the session that made it.
  auto site = session();
  auto heard = std::make_shared<Heard>();
  auto made = room::Room::create(live->origin() + "/123", heard, settings(site));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value()->internalId(), "456");
  EXPECT_EQ(made.value()->userUniqueId(), "7412345678901234567");
  Status connected = made.value()->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_TRUE(live->refusals().empty());  // the page's own script signed, and the fake agreed

  // Signing used the page already loaded: one page request in all.
  ASSERT_EQ(live->pageRequests().size(), 1u);
  EXPECT_EQ(live->pageRequests()[0].header("User-Agent"), room::kCurrentUserAgent);
  ASSERT_FALSE(live->handshakes().empty());
  const std::string pushCookie = live->handshakes().back().header("Cookie");
  EXPECT_TRUE(contains(pushCookie, "sessionid=" + live->sessionId())) << pushCookie;
  EXPECT_TRUE(contains(pushCookie, "ttwid=")) << pushCookie;

  live->push(testing::buildPushFrame({{"WebcastGiftMessage", testing::giftPayload("Ann", "小心心", 1), 0},
                                      {"WebcastChatMessage", testing::chatPayload("Ann", "hi"), 0}}));
  EXPECT_EQ(heard->waitFor(2), (std::vector<std::string>{"gift 小心心", "hi"}));
  (void)made.value()->disconnect();
  EXPECT_TRUE(made.value()->waitForThreadsToEnd(10s));
  // The secret never reached a log line.
  EXPECT_FALSE(contains(quiet.out(), live->sessionId()));
  EXPECT_FALSE(contains(quiet.err(), live->sessionId()));
}

TEST_F(WebViewSiteSessionTest, APageWithoutTheRoomSaysWhatItWas) {
  struct Case {
    const char* path;
    PageReply reply;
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

  // Pages as the session hands them over: the status, and the body as sent, however short.
  const std::vector<PageReply> pages = {
      {444, "", {}, ""}, {200, "", {}, ""}, {200, std::string(1, '\0'), {}, ""}, {200, "x", {}, ""}};
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string path = "/30" + std::to_string(i);
    live->setPage(path, pages[i]);
    Result<room::RoomPage> loaded = site->load(live->origin() + path, {});
    ASSERT_TRUE(loaded.ok()) << path << ": " << loaded.error().message;
    EXPECT_EQ(loaded.value().status, pages[i].status) << path;
    EXPECT_EQ(loaded.value().body, pages[i].body) << path;
  }
}

TEST_F(WebViewSiteSessionTest, TheStoreFolderIsPrivate) {
  struct Case {
    const char* name;
    std::filesystem::path store;
    bool existing;  // made beforehand, readable by everyone
  };
  const std::vector<Case> table = {
      {"missing, with a missing parent", scratch / "new" / "store", false},
      {"there already, open to all", scratch / "open", true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    if (c.existing) {
      std::filesystem::create_directories(c.store);
      ASSERT_EQ(::chmod(c.store.c_str(), 0755), 0);
    }
    auto site = make(optionsFor(c.store));
    struct stat info {};
    ASSERT_EQ(::stat(c.store.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST_F(WebViewSiteSessionTest, SigningUsesTheLoadedPageUntilItIsReleased) {
  auto site = session();
  const std::string md5 = room::md5Hex("a stub");
  Result<std::string> early = site->sign(signRequest(md5), {});
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(contains(early.error().message, "没有加载好的页面")) << early.error().message;

  const std::string leaveBeacon =
      "<script>addEventListener('pagehide', function () { navigator.sendBeacon('/page-left'); });</script>";
  const std::string media = "<img src=\"/picture.png\"><video src=\"/clip.webm\" autoplay></video>";
  const std::string body = page(leaveBeacon, media + FakeLive::signingScript());
  live->setPage("/room", {200, body, {}, ""});
  Result<room::RoomPage> loaded = site->load(live->origin() + "/room", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().status, 200);
  EXPECT_EQ(loaded.value().body, body);  // the bytes as sent, not the document made of them

  for (const std::string& stub : {md5, room::md5Hex("another stub")}) {
    Result<std::string> signature = site->sign(signRequest(stub), {});
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    EXPECT_EQ(signature.value(), FakeLive::expectedSignature(stub));
  }
  EXPECT_EQ(live->pageRequests().size(), 1u);  // neither signing loaded the page again
  EXPECT_FALSE(requested(*live, "/page-left"));

  site->release();
  ASSERT_TRUE(live->waitUntil([&] { return requested(*live, "/page-left"); })) << "the page was not let go";
  Result<std::string> late = site->sign(signRequest(md5), {});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(contains(late.error().message, "没有加载好的页面")) << late.error().message;
  for (const char* file : {"/picture.png", "/clip.webm"}) EXPECT_FALSE(requested(*live, file)) << file;
}

TEST_F(WebViewSiteSessionTest, APageThatCannotBeHadIsAnError) {
  struct Case {
    const char* name;
    std::function<std::string()> url;  // made when the case runs
    bool trustTheFake;
    std::string errorPart;
  };
  const std::vector<Case> table = {
      {"a site that has gone away", [] { return FakeLive().origin() + "/123"; }, true, "页面加载失败"},
      {"a certificate the session was not given", [&] { return live->origin() + "/123"; }, false, "TLS"},
      {"not a web address", [] { return std::string("file:///123"); }, true, "bad page address"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    WebViewSiteOptions options = optionsFor(scratch / c.name);
    if (!c.trustTheFake) options.extraCaFile.clear();
    auto site = make(options);
    Result<room::RoomPage> loaded = site->load(c.url(), {});
    ASSERT_FALSE(loaded.ok()) << loaded.value().status;
    EXPECT_TRUE(contains(loaded.error().message, c.errorPart)) << loaded.error().message;
    EXPECT_NE(loaded.error().kind, ErrorKind::Timeout) << loaded.error().message;
  }
  // The untrusted certificate ended the connection before any request went over it.
  EXPECT_TRUE(live->pageRequests().empty());
}

TEST_F(WebViewSiteSessionTest, AStopRequestEndsTheWaitAndTheSessionStaysUsable) {
  WebViewSiteOptions options = optionsFor(scratch / "store");
  options.functionWait = 60s;
  auto site = make(options);
  live->setPage("/never", {200, page(""), {}, ""});  // no signing function, ever
  live->setPage("/room", {200, page(FakeLive::signingScript()), {}, ""});
  const std::string md5 = room::md5Hex("a stub");

  std::stop_source before;
  before.request_stop();
  Result<room::RoomPage> notLoaded = site->load(live->origin() + "/room", before.get_token());
  ASSERT_FALSE(notLoaded.ok());
  EXPECT_EQ(notLoaded.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(requested(*live, "/room"));

  ASSERT_TRUE(site->load(live->origin() + "/never", {}).ok());
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return site->sign(signRequest(md5), stop.get_token()); });
  // Most likely the wait is under way by now; either way the call ends as cancelled, and a wait
  // that did not heed the stop would end as a timeout instead, a minute on.
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  Result<std::string> cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled) << cancelled.error().message;

  ASSERT_TRUE(site->load(live->origin() + "/room", {}).ok());
  Result<std::string> signature = site->sign(signRequest(md5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(md5));

  // On the GTK thread a call would freeze the window: it fails at once.
  std::optional<Result<room::RoomPage>> onGtk;
  onGtkThread([&] { onGtk.emplace(site->load(live->origin() + "/room", {})); });
  ASSERT_FALSE(onGtk->ok());
  EXPECT_TRUE(contains(onGtk->error().message, "界面线程")) << onGtk->error().message;
  EXPECT_EQ(live->pageRequests().size(), 2u);  // /never and /room, once each
}


struct SignCase {
  const char* name;
  std::string head;                     // the page's <head> content; the page answers 200
  std::string expected;                 // the signature, or empty when an error is expected
  std::vector<std::string> said;  // what the error message must hold
};

TEST_F(WebViewSiteSessionTest, SignsWithThePageFunctionOrSaysWhyNot) {
  WebViewSiteOptions options = optionsFor(scratch / "store");
  options.functionWait = 1500ms;
  auto site = make(options);
  const std::vector<SignCase> table = {
      {"the page defines the function", FakeLive::signingScript(), FakeLive::expectedSignature(kMd5), {}},
      {"the function comes later", kLateFunction, FakeLive::expectedSignature(kMd5), {}},
      {"no function",
       "<script>window.byted_acrawler = {};</script>",
       "",
       {"window.byted_acrawler.frontierSign", "1.5 秒"}},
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

TEST_F(WebViewSiteSessionTest, CallsAtTheSameTimeAreTakenOneAfterAnother) {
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

TEST_F(WebViewSiteSessionTest, BadStubsAreRefusedBeforeThePageSeesThem) {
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

}  // namespace
}  // namespace ovantra::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webview_site_session_test: no display (run it under xvfb-run)\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  std::thread tests([&] {
    status = RUN_ALL_TESTS();
    g_idle_add(
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  tests.join();
  g_main_loop_unref(loop);
  return status;
}
