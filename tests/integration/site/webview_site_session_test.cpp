// The site session in a real hidden WebKitGTK view with a store on disk, against the fake live
// site: one page load per attempt, the signature from the page's own script, the store's cookies
// (a signed-in viewer's session among them) on the push handshake, and the page outcomes. The
// program's main thread is the GTK thread and runs the main loop; the tests run on a thread of
// their own and call the session from there, as the room's connecting thread does. The session's
// windows (sign-in, verification) are handled the way a person would: the tests find them among
// the GTK thread's toplevel windows and close them, or do on the fake site what a scan or a
// captcha does.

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
#include "room/session_windows.hpp"
#include "test_support.hpp"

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

// Polls `condition` until it holds or `limit` passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The GTK thread's toplevel windows with this title.
size_t windowsTitled(const char* title) {
  size_t count = 0;
  onGtkThread([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      const char* its = gtk_window_get_title(GTK_WINDOW(item->data));
      if (its != nullptr && std::string(its) == title) ++count;
    }
    g_list_free(windows);
  });
  return count;
}

// How a window goes away: the person clicks its close button, or it is destroyed outright.
enum class Closing { CloseButton, Destroy };

void closeWindowTitled(const char* title, Closing how) {
  onGtkThread([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      const char* its = gtk_window_get_title(GTK_WINDOW(item->data));
      if (its == nullptr || std::string(its) != title) continue;
      if (how == Closing::CloseButton) {
        gtk_window_close(GTK_WINDOW(item->data));
      } else {
        gtk_widget_destroy(GTK_WIDGET(item->data));
      }
      break;
    }
    g_list_free(windows);
  });
}

// Every file under `root` whose bytes hold `secret`.
std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& secret) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    if (contains(testing::readFile(it->path().string()), secret)) found.push_back(it->path().string());
  }
  return found;
}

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
    options.accountName = kAccountName;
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
  static room::BrowserSite makeSite(WebViewSiteOptions options) {
    room::BrowserSite made;
    onGtkThread([&] { made = makeWebViewSite(options); });
    return made;
  }
  room::BrowserSite browserSite() { return makeSite(optionsFor(scratch / "store")); }

  // A sign-in on the fake's page, scanned once the page waits for it.
  Result<room::SignInOutcome> signInByScan(room::SessionWindows& windows) {
    auto signing = std::async(std::launch::async,
                              [&] { return windows.signIn(live->origin() + "/login", live->origin() + "/", {}); });
    const bool scanned = eventually([&] { return live->scan() > 0; });
    Result<room::SignInOutcome> outcome = signing.get();
    EXPECT_TRUE(scanned) << "no sign-in page waited for its scan";
    return outcome;
  }

  static constexpr const char* kAccountName = "扫码的观众";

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

TEST_F(WebViewSiteSessionTest, ASignInInTheWindowSignsTheSessionIn) {
  room::BrowserSite site = browserSite();
  ASSERT_EQ(site.session.get(), dynamic_cast<room::SiteSession*>(site.windows.get()));  // one object behind both
  Result<room::SignInOutcome> outcome = signInByScan(*site.windows);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome.value().signedIn);
  EXPECT_EQ(outcome.value().name, kAccountName);  // read from the page the site went on to
  EXPECT_EQ(windowsTitled(room::kSignInTitle), 0u);

  // The site's cookie is the session's: its cookie header and its page loads carry it.
  Result<std::string> cookies = site.session->cookieHeader(live->origin() + "/");
  ASSERT_TRUE(cookies.ok()) << cookies.error().message;
  EXPECT_TRUE(contains(cookies.value(), "sessionid=" + live->sessionId())) << "no sign-in cookie";
  Result<room::RoomPage> loaded = site.session->load(live->origin() + "/123", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(room::classifyRoomPage(loaded.value()), room::PageOutcome::Room);
  EXPECT_TRUE(contains(live->pageRequests().back().header("Cookie"), "sessionid=" + live->sessionId()));
  Result<std::string> signature = site.session->sign(signRequest(kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));

  EXPECT_FALSE(contains(quiet.out(), live->sessionId()));
  EXPECT_FALSE(contains(quiet.err(), live->sessionId()));
}

TEST_F(WebViewSiteSessionTest, ASignInEndsWithoutTheAccountWhenTheWindowGoesFirst) {
  room::BrowserSite site = browserSite();
  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> end;
    bool cancelled;  // the caller's stop, not the person
  };
  const std::vector<Case> table = {
      {"the person closes the window",
       [](std::stop_source&) { closeWindowTitled(room::kSignInTitle, Closing::CloseButton); }, false},
      {"the window is destroyed", [](std::stop_source&) { closeWindowTitled(room::kSignInTitle, Closing::Destroy); },
       false},
      {"the caller stops", [](std::stop_source& stop) { stop.request_stop(); }, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    auto signing = std::async(std::launch::async, [&] {
      return site.windows->signIn(live->origin() + "/login", live->origin() + "/", stop.get_token());
    });
    ASSERT_TRUE(eventually([] { return windowsTitled(room::kSignInTitle) == 1; }));
    // One sign-in window at a time: a second sign-in fails at once and the first stays. (One that
    // waited instead is stopped, so that it fails here rather than hanging the program.)
    std::stop_source secondStop;
    auto second = std::async(std::launch::async, [&] {
      return site.windows->signIn(live->origin() + "/login", live->origin() + "/", secondStop.get_token());
    });
    const bool answered = eventually([&] { return second.wait_for(0s) == std::future_status::ready; });
    secondStop.request_stop();
    EXPECT_TRUE(answered) << "the second sign-in waited";
    Result<room::SignInOutcome> refused = second.get();
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.ok() ? ErrorKind::Failed : refused.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(windowsTitled(room::kSignInTitle), 1u);

    c.end(stop);
    Result<room::SignInOutcome> outcome = signing.get();
    if (c.cancelled) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, ErrorKind::Cancelled) << outcome.error().message;
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_FALSE(outcome.value().signedIn);
    }
    EXPECT_EQ(windowsTitled(room::kSignInTitle), 0u);
  }
  Result<std::string> cookies = site.session->cookieHeader(live->origin() + "/");
  ASSERT_TRUE(cookies.ok()) << cookies.error().message;
  EXPECT_FALSE(contains(cookies.value(), "sessionid")) << "nobody scanned";

  // On the GTK thread a window call would freeze the windows: each fails at once.
  std::vector<std::string> said;
  onGtkThread([&] {
    said.push_back(site.windows->signIn(live->origin() + "/login", live->origin() + "/", {}).error().message);
    said.push_back(site.windows->verify(60s, {}).error().message);
    said.push_back(site.windows->signOut().error().message);
  });
  for (const std::string& message : said) EXPECT_TRUE(contains(message, "界面线程")) << message;
  EXPECT_EQ(windowsTitled(room::kSignInTitle), 0u);
}

TEST_F(WebViewSiteSessionTest, SigningOutLeavesNoTraceOfTheAccountOnDisk) {
  const std::filesystem::path root = scratch / "store";
  std::vector<std::string> secrets;  // each round's sign-in cookie value
  {
    room::BrowserSite site = browserSite();
    // First the store as it was before sign-out existed (in the root itself), then a store of its
    // own that the first sign-out made; the second sign-in is made on the store put in place.
    for (const char* round : {"the store in the root", "a store folder"}) {
      SCOPED_TRACE(round);
      Result<room::SignInOutcome> outcome = signInByScan(*site.windows);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      ASSERT_TRUE(outcome.value().signedIn);
      secrets.push_back(live->sessionId());
      ASSERT_TRUE(site.session->load(live->origin() + "/123", {}).ok());
      // The search below finds the cookie where the store keeps it.
      ASSERT_TRUE(eventually([&] { return !filesHolding(root, live->sessionId()).empty(); }));

      Status out = site.windows->signOut();
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(filesHolding(root, live->sessionId()), std::vector<std::string>{});
      Result<std::string> cookies = site.session->cookieHeader(live->origin() + "/");
      ASSERT_TRUE(cookies.ok()) << cookies.error().message;
      EXPECT_FALSE(contains(cookies.value(), "sessionid")) << "still signed in";
      // The page loaded before is let go with the store.
      Result<std::string> notSigned = site.session->sign(signRequest(kMd5), {});
      ASSERT_FALSE(notSigned.ok());
      EXPECT_TRUE(contains(notSigned.error().message, "没有加载好的页面")) << notSigned.error().message;

      // The fresh store works, signed out.
      Result<room::RoomPage> loaded = site.session->load(live->origin() + "/123", {});
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_FALSE(contains(live->pageRequests().back().header("Cookie"), "sessionid"));
      Result<std::string> signature = site.session->sign(signRequest(kMd5), {});
      ASSERT_TRUE(signature.ok()) << signature.error().message;
      EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
      EXPECT_EQ(filesHolding(root, live->sessionId()), std::vector<std::string>{});
      live->expireSession();  // the next round's sign-in gets a value of its own
    }
  }
  // The next session on the root is signed out too.
  room::BrowserSite site = browserSite();
  Result<std::string> cookies = site.session->cookieHeader(live->origin() + "/");
  ASSERT_TRUE(cookies.ok()) << cookies.error().message;
  EXPECT_FALSE(contains(cookies.value(), "sessionid"));
  for (const std::string& secret : secrets) EXPECT_EQ(filesHolding(root, secret), std::vector<std::string>{});
}

TEST_F(WebViewSiteSessionTest, AVerificationIsShownToThePersonUntilTheRoomPageComes) {
  room::BrowserSite site = browserSite();
  Result<room::RoomPage> nothing = site.windows->verify(60s, {});
  ASSERT_FALSE(nothing.ok()) << "no page asked for verification";
  EXPECT_NE(nothing.error().kind, ErrorKind::Timeout) << nothing.error().message;

  // Nobody does it: the wait ends. The page got its pictures while it was shown.
  const std::string pictured = FakeLive::verificationPage();
  live->setPage(
      "/captcha",
      {200, pictured.substr(0, pictured.find("</body>")) + "<img src=\"/captcha.png\"></body></html>", {}, ""});
  Result<room::RoomPage> captcha = site.session->load(live->origin() + "/captcha", {});
  ASSERT_TRUE(captcha.ok()) << captcha.error().message;
  ASSERT_EQ(room::classifyRoomPage(captcha.value()), room::PageOutcome::Verification);
  Result<room::RoomPage> waited = site.windows->verify(1500ms, {});
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, room::kVerificationUnfinished);
  EXPECT_TRUE(live->waitUntil([&] { return requested(*live, "/captcha.png"); })) << "the captcha had no pictures";
  EXPECT_EQ(windowsTitled(room::kVerificationTitle), 0u);

  live->requireVerification();
  Result<room::RoomPage> asked = site.session->load(live->origin() + "/123", {});
  ASSERT_TRUE(asked.ok()) << asked.error().message;
  ASSERT_EQ(room::classifyRoomPage(asked.value()), room::PageOutcome::Verification);
  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> end;
    std::string message;  // empty: cancelled
  };
  const std::vector<Case> table = {
      {"the person closes the window",
       [](std::stop_source&) { closeWindowTitled(room::kVerificationTitle, Closing::CloseButton); },
       room::kVerificationUnfinished},
      {"the window is destroyed",
       [](std::stop_source&) { closeWindowTitled(room::kVerificationTitle, Closing::Destroy); },
       room::kVerificationUnfinished},
      {"the caller stops", [](std::stop_source& stop) { stop.request_stop(); }, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    auto verifying = std::async(std::launch::async, [&] { return site.windows->verify(60s, stop.get_token()); });
    ASSERT_TRUE(eventually([] { return windowsTitled(room::kVerificationTitle) == 1; }));
    c.end(stop);
    Result<room::RoomPage> ended = verifying.get();
    ASSERT_FALSE(ended.ok());
    if (c.message.empty()) {
      EXPECT_EQ(ended.error().kind, ErrorKind::Cancelled) << ended.error().message;
    } else {
      EXPECT_EQ(ended.error().message, c.message);
    }
    EXPECT_EQ(windowsTitled(room::kVerificationTitle), 0u);
  }

  // The person passes it (the same view, still on the page, whichever way its window went): the
  // page loads itself again as the room page, which then signs.
  const size_t requestsBefore = live->pageRequests().size();
  auto verifying = std::async(std::launch::async, [&] { return site.windows->verify(60s, {}); });
  ASSERT_TRUE(eventually([] { return windowsTitled(room::kVerificationTitle) == 1; }));
  live->completeVerification();
  Result<room::RoomPage> passed = verifying.get();
  ASSERT_TRUE(passed.ok()) << passed.error().message;
  EXPECT_EQ(passed.value().status, 200);
  EXPECT_EQ(room::classifyRoomPage(passed.value()), room::PageOutcome::Room);
  EXPECT_EQ(windowsTitled(room::kVerificationTitle), 0u);
  Result<std::string> signature = site.session->sign(signRequest(kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
  EXPECT_GT(live->pageRequests().size(), requestsBefore);  // the page's own reload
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
