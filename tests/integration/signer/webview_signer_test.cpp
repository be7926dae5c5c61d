// The web-view signer against the fake live site. The program's main thread is the GTK thread and
// runs the main loop; the tests run on a thread of their own and call the signer from there, as
// the room's connecting thread does.

#include "shell/webview_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_live.hpp"
#include "room/signer.hpp"

namespace ovantra {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using ::testing::HasSubstr;
using testing::PageReply;

constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) OvantraSignerTest/1.0";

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

// The web-view signer is made on the GTK thread; the returned Signer is used from this one.
room::Signer makeSigner(const FakeLive& fake, std::chrono::milliseconds functionWait,
                        std::chrono::milliseconds deadline = 30s) {
  room::Signer signer;
  onGtkThread([&] {
    signer = shell::webViewSigner({.extraCaFile = fake.caFile(), .functionWait = functionWait, .deadline = deadline});
  });
  return signer;
}

PageReply okPage(std::string body) {
  PageReply reply;
  reply.body = std::move(body);
  return reply;
}

std::string page(const std::string& head, const std::string& body = "<p>room</p>") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head + "</head><body>" + body + "</body></html>";
}

room::SignRequest requestFor(const FakeLive& fake, const std::string& path, const std::string& md5) {
  return {.pageUrl = fake.origin() + path, .userAgent = kUserAgent, .stubMd5 = md5};
}

bool requested(const FakeLive& fake, const std::string& target) {
  auto requests = fake.pageRequests();
  return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; });
}

const std::string kMd5 = room::md5Hex(room::pushStub("7319000000000000001", "7300000000000000042"));

// A script that defines the signing function only some time after the page loaded.
const std::string kLateFunction = FakeLive::signingScript() +
                                  "<script>var later = window.byted_acrawler; delete window.byted_acrawler;"
                                  "setTimeout(function () { window.byted_acrawler = later; }, 700);</script>";

struct PageCase {
  const char* name;
  std::string head;                     // the page's <head> content; the page answers 200
  std::string expected;                 // the signature, or empty when an error is expected
  std::vector<std::string> errorParts;  // what the error message must hold
};

TEST(WebViewSignerTest, SignsWithThePageFunctionOrSaysWhyNot) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 1500ms);
  const std::vector<PageCase> cases = {
      {"the page defines the function", FakeLive::signingScript(), FakeLive::expectedSignature(kMd5), {}},
      {"the function comes later", kLateFunction, FakeLive::expectedSignature(kMd5), {}},
      {"no function", "<script>window.byted_acrawler = {};</script>", "", {"没有提供签名函数", "1.5 秒"}},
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
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/room-" + std::to_string(++index);
    fake.setPage(path, okPage(page(c.head)));
    Result<std::string> signature = signer(requestFor(fake, path, kMd5), {});
    if (!c.expected.empty()) {
      ASSERT_TRUE(signature.ok()) << signature.error().message;
      EXPECT_EQ(signature.value(), c.expected);
    } else {
      ASSERT_FALSE(signature.ok()) << signature.value();
      for (const auto& part : c.errorParts) EXPECT_THAT(signature.error().message, HasSubstr(part));
    }
  }

  // Every page was asked for with the room's browser identity.
  for (int i = 1; i <= index; ++i) {
    auto requests = fake.pageRequests();
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const auto& r) { return r.target == "/room-" + std::to_string(i); });
    ASSERT_NE(it, requests.end()) << i;
    EXPECT_EQ(it->header("User-Agent"), kUserAgent);
  }
}

TEST(WebViewSignerTest, APageThatCannotBeHadIsNamedInTheError) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 1s);
  Result<std::string> signature = signer(requestFor(fake, "/no-such-room", kMd5), {});
  ASSERT_FALSE(signature.ok());
  EXPECT_THAT(signature.error().message, HasSubstr("HTTP 404"));

  // A site that has gone away: the load itself fails, well before the function wait is over.
  std::string goneOrigin = FakeLive().origin();
  Result<std::string> unreachable =
      signer({.pageUrl = goneOrigin + "/room", .userAgent = kUserAgent, .stubMd5 = kMd5}, {});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().message, HasSubstr("页面加载失败"));
}

TEST(WebViewSignerTest, BadRequestsAreRefusedBeforeAnyLoad) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 1s);
  fake.setPage("/room", okPage(page(FakeLive::signingScript())));
  struct Case {
    const char* name;
    room::SignRequest request;
  };
  const std::vector<Case> cases = {
      {"short md5", requestFor(fake, "/room", kMd5.substr(1))},
      {"upper case md5", requestFor(fake, "/room", "0123456789ABCDEF0123456789abcdef")},
      {"script in the md5", requestFor(fake, "/room", "\"});alert(1);//0123456789abcdef01")},
      {"no page address", {.pageUrl = "", .userAgent = kUserAgent, .stubMd5 = kMd5}},
      {"not a web page", {.pageUrl = "file:///room", .userAgent = kUserAgent, .stubMd5 = kMd5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> signature = signer(c.request, {});
    ASSERT_FALSE(signature.ok());
    EXPECT_THAT(signature.error().message, HasSubstr("签名失败"));
  }
  EXPECT_TRUE(fake.pageRequests().empty());
}

TEST(WebViewSignerTest, RefusesToWaitOnTheGtkThread) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 1s);
  fake.setPage("/room", okPage(page(FakeLive::signingScript())));
  std::optional<Result<std::string>> signature;
  onGtkThread([&] { signature.emplace(signer(requestFor(fake, "/room", kMd5), {})); });
  ASSERT_FALSE(signature->ok());
  EXPECT_THAT(signature->error().message, HasSubstr("界面线程"));
  EXPECT_TRUE(fake.pageRequests().empty());
}

TEST(WebViewSignerTest, AStopRequestEndsTheWaitAndTheSignerStaysUsable) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 60s, 120s);
  fake.setPage("/never", okPage(page("")));
  fake.setPage("/room", okPage(page(FakeLive::signingScript())));

  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return signer(requestFor(fake, "/never", kMd5), stop.get_token()); });
  ASSERT_TRUE(fake.waitUntil([&] { return requested(fake, "/never"); }));
  stop.request_stop();
  Result<std::string> cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_THAT(cancelled.error().message, HasSubstr("签名已取消"));

  // The abandoned page does not hold up the next signing.
  Result<std::string> signature = signer(requestFor(fake, "/room", kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature.value(), FakeLive::expectedSignature(kMd5));
}

TEST(WebViewSignerTest, AnAlreadyStoppedCallDoesNotLoadThePage) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 1s);
  fake.setPage("/room", okPage(page(FakeLive::signingScript())));
  std::stop_source stop;
  stop.request_stop();
  Result<std::string> signature = signer(requestFor(fake, "/room", kMd5), stop.get_token());
  ASSERT_FALSE(signature.ok());
  EXPECT_THAT(signature.error().message, HasSubstr("签名已取消"));
}

TEST(WebViewSignerTest, TheDeadlineBoundsTheWholeSigning) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 60s, 1s);
  fake.setPage("/never", okPage(page("")));
  Result<std::string> signature = signer(requestFor(fake, "/never", kMd5), {});
  ASSERT_FALSE(signature.ok());
  EXPECT_THAT(signature.error().message, HasSubstr("秒内没有完成签名"));
}

TEST(WebViewSignerTest, CallsAtTheSameTimeAreSignedOneAfterAnother) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 10s);
  fake.setPage("/room", okPage(page(kLateFunction)));
  const std::vector<std::string> stubs = {room::md5Hex("first stub"), room::md5Hex("second stub"),
                                          room::md5Hex("third stub")};
  std::vector<std::future<Result<std::string>>> calls;
  for (const auto& md5 : stubs) {
    calls.push_back(std::async(std::launch::async, [&, md5] { return signer(requestFor(fake, "/room", md5), {}); }));
  }
  for (size_t i = 0; i < stubs.size(); ++i) {
    Result<std::string> signature = calls[i].get();
    ASSERT_TRUE(signature.ok()) << i << ": " << signature.error().message;
    EXPECT_EQ(signature.value(), FakeLive::expectedSignature(stubs[i])) << i;
  }
}

TEST(WebViewSignerTest, ThePageGetsNoMediaAndIsUnloadedAfterSigning) {
  FakeLive fake;
  room::Signer signer = makeSigner(fake, 5s);
  const std::string leaveBeacon =
      "<script>addEventListener('pagehide', function () { navigator.sendBeacon('/page-left'); });</script>";
  const std::string media =
      "<img src=\"/picture.png\"><video src=\"/clip.webm\" autoplay></video>"
      "<audio src=\"/sound.mp3\" autoplay></audio>";
  fake.setPage("/room", okPage(page(leaveBeacon, media + FakeLive::signingScript())));
  Result<std::string> signature = signer(requestFor(fake, "/room", kMd5), {});
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  ASSERT_TRUE(fake.waitUntil([&] { return requested(fake, "/page-left"); })) << "the page was not unloaded";
  for (const char* media : {"/picture.png", "/clip.webm", "/sound.mp3"}) {
    EXPECT_FALSE(requested(fake, media)) << media;
  }
}

TEST(WebViewSignerTest, ACertificateTheSignerWasNotGivenIsRefused) {
  FakeLive fake;
  room::Signer signer;
  onGtkThread([&] {
    shell::WebViewSignerOptions options;  // no extra certificate
    options.functionWait = 5s;
    signer = shell::webViewSigner(options);
  });
  fake.setPage("/room", okPage(page(FakeLive::signingScript())));
  Result<std::string> signature = signer(requestFor(fake, "/room", kMd5), {});
  ASSERT_FALSE(signature.ok());
  EXPECT_THAT(signature.error().message, HasSubstr("TLS"));
}

}  // namespace
}  // namespace ovantra

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webview_signer_test: no display (run it under xvfb-run)\n");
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
