// ovantra-headless as a browser would use it, against the fake live site and the fake speech
// service started as programs of their own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#ifdef OVANTRA_CHROMIUM
#include "room/site_session.hpp"
#include "shell/devtools_site_session.hpp"
#endif
#include "fake_live.hpp"
#include "test_support.hpp"

namespace ovantra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeLive;
constexpr auto kDeadline = 60s;

struct Url {
  std::string scheme, host;
  int port = 0;
};

Url parseUrl(const std::string& url) {
  std::smatch m;
  std::regex pattern(R"(^([a-z]+)://([^:/]+):([0-9]+).*$)");
  if (!std::regex_match(url, m, pattern)) return {};
  return {m[1], m[2], std::stoi(m[3])};
}

// Reads the program's event stream on a thread of its own.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : client("127.0.0.1", port) {
    client.set_read_timeout(120, 0);
    thread = std::thread([this, token] {
      client.Get("/bridge/events?token=" + token, [this](const char* data, size_t size) {
        std::lock_guard lock(mutex);
        text.append(data, size);
        changed.notify_all();
        return true;
      });
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    });
  }
  ~EventStream() {
    client.stop();
    thread.join();
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex);
    return occurrences(part);
  }
  bool waitForCount(const std::string& part, std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return occurrences(part) >= n; });
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return ended; });
  }

 private:
  std::size_t occurrences(const std::string& part) const {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  httplib::Client client;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool ended = false;
};

// A port that nothing listens on (free at the time of the call).
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

constexpr const char* kEvent = "event: message-change\ndata: [\"a.mp3\"]\n\n";

class HeadlessTest : public ::testing::Test {
 protected:
  // Extra flags of the fake live site and of the fake speech service.
  virtual std::vector<std::string> liveArgs() const { return {}; }
  virtual std::vector<std::string> speechArgs() const { return {}; }

  void SetUp() override {
    // Each test runs as a process of its own, possibly beside the others in the same working
    // folder: every program gets folders named after the test.
    folder = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    std::filesystem::remove_all(folder);
    const auto& certificate = testing::sharedTestCertificate();
    std::vector<std::string> liveArgv{OVANTRA_FAKE_LIVE, "--cert", certificate.certFile, "--key", certificate.keyFile};
    for (const std::string& arg : liveArgs()) liveArgv.push_back(arg);
    live = std::make_unique<ChildProcess>(liveArgv, folder + "fake-live");
    std::vector<std::string> speechArgv{OVANTRA_FAKE_SPEECH, "--cert", certificate.certFile, "--key", certificate.keyFile};
    for (const std::string& arg : speechArgs()) speechArgv.push_back(arg);
    speech = std::make_unique<ChildProcess>(speechArgv, folder + "fake-speech");
    liveOrigin = valueOf(*live, "url ");
    speechUrl = valueOf(*speech, "url ");
    ASSERT_FALSE(liveOrigin.empty()) << live->errorOutput();
    ASSERT_FALSE(speechUrl.empty()) << speech->errorOutput();
    Url origin = parseUrl(liveOrigin);
    liveControl = std::make_unique<httplib::Client>(liveOrigin);
    liveControl->enable_server_certificate_verification(true);
    liveControl->set_ca_cert_path(certificate.certFile.c_str());
    liveControl->set_read_timeout(60, 0);
    pushHost = origin.host + ":" + std::to_string(origin.port);
    caFile = certificate.certFile;
  }

  static std::string valueOf(ChildProcess& process, const std::string& prefix) {
    for (int i = 0; i < 2; ++i) {
      auto line = process.readLine(kDeadline);
      if (!line) return {};
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return {};
  }

  // `prepare` runs on the program's fresh working folder before the program starts.
  void startHeadless(std::vector<std::string> extra = {},
                     const std::function<void(const std::string& workDir)>& prepare = {}) {
    // The 2023 requests, as the fixtures check them; signing has tests of its own.
    std::vector<std::string> argv = {OVANTRA_HEADLESS, "--wire", "legacy", "--live-origin", liveOrigin, "--push-host",
                                     pushHost, "--speech-url", speechUrl, "--ca-file", caFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    workDir = std::filesystem::absolute(folder + "headless-" + std::to_string(++runs)).string();
    std::filesystem::remove_all(workDir);
    if (prepare) prepare(workDir);
    // Settings and the visitor id go to a folder of the test's own, never the user's.
    headless = std::make_unique<ChildProcess>(argv, workDir, std::vector<std::string>{"XDG_CONFIG_HOME=" + workDir + "/config"});
    auto first = headless->readLine(kDeadline);
    ASSERT_TRUE(first) << headless->errorOutput();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*first, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32}))")))
        << *first;
    port = std::stoi(m[1]);
    token = m[2];
    page = std::make_unique<httplib::Client>("127.0.0.1", port);
    page->set_read_timeout(120, 0);
    // The system's httplib is built without ThreadSanitizer, and its client sets up a shared
    // parser on first use in a way the sanitizer cannot follow; do that once here, before any
    // test starts clients on threads of their own.
    ASSERT_TRUE(page->Get("/"));
    page->Get("/bridge/events?token=" + token, [](const char*, size_t) { return false; });
  }

  std::string call(const std::string& method, const nlohmann::json& args) {
    auto result = page->Post("/bridge/call/" + method, {{"X-Ovantra-Token", token}}, args.dump(), "application/json");
    if (!result) return "no answer: " + httplib::to_string(result.error());
    if (result->status != 200) return std::to_string(result->status) + " " + result->body;
    return result->body;
  }

  nlohmann::json liveState() {
    auto result = liveControl->Get("/_fake/state");
    if (!result || result->status != 200) return {};
    return nlohmann::json::parse(result->body, nullptr, false);
  }

  bool waitForPushClients(int n) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = liveState();
      if (state.is_object() && state.value("pushClients", -1) == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<ChildProcess> live, speech, headless;
  std::unique_ptr<httplib::Client> liveControl, page;
  std::string folder, liveOrigin, speechUrl, pushHost, caFile, workDir, token;
  int port = 0;
  int runs = 0;
};

std::string settings(const std::string& roomId) {
  return nlohmann::json{{"roomId", roomId},
                        {"voice", "zh-CN-XiaoxiaoNeural"},
                        {"enterMsg", ""},
                        {"likeMsg", ""},
                        {"giftMsg", ""},
                        {"chatMsg", "{{.NickName}}说{{.Msg}}"}}
      .dump();
}

TEST_F(HeadlessTest, AChatMessageIsSpokenAndAnnouncedThenDisconnect) {
  startHeadless();
  EventStream events(port, token);
  ASSERT_EQ(call("App.Greet", {"Ann"}), R"("Hello Ann, It's show time!")");

  ASSERT_EQ(call("App.Connect", {settings("123456")}), "true") << headless->errorOutput();
  ASSERT_TRUE(events.waitForCount(kEvent, 1));  // the connect notice
  ASSERT_TRUE(waitForPushClients(1));

  auto pushed = liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Alice","content":"hello"})",
                                  "application/json");
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status, 200) << pushed->body;
  ASSERT_TRUE(events.waitForCount(kEvent, 2));  // the reply to the chat message


  auto audio = page->Get("/files/a.mp3");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200);
  EXPECT_EQ(audio->get_header_value("Cache-Control"), "no-store");
  ASSERT_GE(audio->body.size(), 4u);
  EXPECT_EQ(audio->body.substr(0, 4), std::string("\x1A\x45\xDF\xA3", 4));  // WebM
  EXPECT_EQ(audio->body, testing::readFile(workDir + "/a.mp3"));

  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  EXPECT_TRUE(events.waitForCount(kEvent, 3));  // the disconnect notice
  EXPECT_TRUE(waitForPushClients(0));
  EXPECT_EQ(events.count(kEvent), 3u);

  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
  EXPECT_TRUE(events.waitForEnd());
  std::string out = headless->readRest(5s);
  EXPECT_NE(out.find(settings("123456") + "\nroomId: 123456\n"), std::string::npos) << out;
  EXPECT_NE(headless->errorOutput().find("[弹幕] Alice : hello"), std::string::npos) << headless->errorOutput();
}

// Waits until the host's log holds `line` `times` times (or more).
bool waitForLogLines(ChildProcess& host, const std::string& line, size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const std::string log = host.errorOutput();
    size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    if (n >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(HeadlessTest, TheLegacyWireAnswersARepeatedMessageEveryTime) {
  startHeadless();
  ASSERT_EQ(call("App.Connect", {settings("123456")}), "true") << headless->errorOutput();
  ASSERT_TRUE(waitForPushClients(1));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Bo","content":"again","msgId":7})",
                                  "application/json"));
  }
  EXPECT_TRUE(waitForLogLines(*headless, "[弹幕] Bo : again", 2)) << headless->errorOutput();
  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
}

TEST_F(HeadlessTest, ConnectWhileConnectedReplacesTheRoomAlsoWithTheSameId) {
  startHeadless();
  EventStream events(port, token);
  ASSERT_EQ(call("App.Connect", {settings("11")}), "true");
  ASSERT_TRUE(waitForPushClients(1));
  ASSERT_EQ(call("App.Connect", {settings("11")}), "true");  // same id
  ASSERT_EQ(call("App.Connect", {settings("22")}), "true");
  // connect, disconnect + connect, disconnect + connect: every notice announced once.
  EXPECT_TRUE(events.waitForCount(kEvent, 5));
  EXPECT_TRUE(waitForPushClients(1));
  auto state = liveState();
  EXPECT_EQ(state.value("pageRequests", -1), 3);
  EXPECT_EQ(state["handshakes"].size(), 3u);
}

TEST_F(HeadlessTest, ConnectWhosePushFailsGivesFalseAndDisconnectThenDoesNothing) {
  // A port with nothing behind it as the push host.
  int closedPort = unusedPort();
  ASSERT_GT(closedPort, 0);
  pushHost = "127.0.0.1:" + std::to_string(closedPort);
  startHeadless();
  EventStream events(port, token);
  EXPECT_EQ(call("App.Connect", {settings("33")}), "false");
  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  // The room never ran: nothing was spoken, so no audio file exists.
  EXPECT_FALSE(std::filesystem::exists(workDir + "/a.mp3"));
  EXPECT_EQ(liveState().value("pageRequests", -1), 1);
  auto audio = page->Get("/files/a.mp3");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 404);
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
  std::string out = headless->readRest(5s);
  EXPECT_NE(out.find("open a.mp3: no such file or directory"), std::string::npos) << out;
  EXPECT_EQ(events.count(kEvent), 0u);
}

// A peer that takes TCP connections (the kernel completes them) and never says a word: a page
// request or a push handshake aimed at it waits until its own time limit.
class SilentPeer {
 public:
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~SilentPeer() { ::close(fd); }
  // True once a connection waits in the backlog (the listening socket turns readable).
  bool waitForConnection(std::chrono::milliseconds timeout) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
  }
  int port = 0;

 private:
  int fd = -1;
};

enum class Hangs { Page, Handshake };

class StopWhileConnecting : public HeadlessTest, public ::testing::WithParamInterface<Hangs> {};

// Stopping the host while a Connect waits on a peer that never answers: the Connect gives up and
// the page still gets its answer, the host ends on its own (long before the peer's time limit)
// and says nothing on the way out.
TEST_P(StopWhileConnecting, TheConnectGivesUpAndTheHostEndsCleanly) {
  SilentPeer silent;
  ASSERT_GT(silent.port, 0);
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port);
  if (GetParam() == Hangs::Page) liveOrigin = "https://" + silentAddress;
  if (GetParam() == Hangs::Handshake) pushHost = silentAddress;
  startHeadless();
  EventStream events(port, token);

  std::string answer;
  std::thread connecting([&] { answer = call("App.Connect", {settings("44")}); });
  ASSERT_TRUE(silent.waitForConnection(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0) << headless->errorOutput();
  // Under its own time limits the page request would hold on for 20 s and the handshake for 45 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
  connecting.join();
  EXPECT_EQ(answer, "false");
  EXPECT_EQ(events.count(kEvent), 0u);  // no notice of any kind
  EXPECT_FALSE(std::filesystem::exists(workDir + "/a.mp3"));
}

INSTANTIATE_TEST_SUITE_P(Peers, StopWhileConnecting, ::testing::Values(Hangs::Page, Hangs::Handshake),
                         [](const ::testing::TestParamInfo<Hangs>& info) {
                           return info.param == Hangs::Page ? "PageRequest" : "PushHandshake";
                         });

// Stopping the host while a room is live closes it without the disconnect notice: ending the
// program is no Disconnect.
TEST_F(HeadlessTest, StoppingWhileLiveClosesTheRoomQuietly) {
  startHeadless();
  EventStream events(port, token);
  ASSERT_EQ(call("App.Connect", {settings("55")}), "true");
  ASSERT_TRUE(events.waitForCount(kEvent, 1));  // the connect notice
  ASSERT_TRUE(waitForPushClients(1));
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0) << headless->errorOutput();
  EXPECT_TRUE(waitForPushClients(0));
  EXPECT_TRUE(events.waitForEnd());
  EXPECT_EQ(events.count(kEvent), 1u);
}

// Against a fake that checks today's handshake as the service does.
class HeadlessCurrentWireTest : public HeadlessTest {
 protected:
  static constexpr const char* kInternalId = "7319000000000000001";  // the fake's default
  static constexpr const char* kVisitor = "7412345678901234567";
  std::vector<std::string> liveArgs() const override { return {"--wire", "current", "--page-uid", kVisitor}; }
};

TEST_F(HeadlessCurrentWireTest, ARefusedSignatureIsReportedInTheServicesWordsAndARightOneConnects) {
  startHeadless({"--wire", "current", "--signer", "fixed:0000000000000000"});
  EventStream events(port, token);
  EXPECT_EQ(call("App.Connect", {settings("123")}), "false");
  EXPECT_EQ(liveState()["refusals"].size(), 1u);
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
  std::string out = headless->readRest(5s);
  EXPECT_NE(out.find("\n直播服务拒绝连接: DEVICE_BLOCKED (415)\n"), std::string::npos) << out;
  EXPECT_EQ(events.count(kEvent), 0u);

  // The signature the site's script makes for this room and visitor (the fake's own function).
  const std::string stub = std::string("live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=") +
                           kInternalId + ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" + kVisitor +
                           ",device_platform=web,device_type=,ac=,identity=audience";
  startHeadless({"--wire", "current", "--signer", "fixed:" + FakeLive::expectedSignature(testing::md5Hex(stub))});
  EventStream second(port, token);
  ASSERT_EQ(call("App.Connect", {settings("123")}), "true") << headless->errorOutput();
  EXPECT_TRUE(second.waitForCount(kEvent, 1));  // the connect notice
  EXPECT_TRUE(waitForPushClients(1));
  EXPECT_EQ(liveState()["refusals"].size(), 1u);
  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
}

// The speech service refuses every client: the local voice speaks instead, and says so.
class HeadlessLocalVoiceTest : public HeadlessCurrentWireTest {
 protected:
  std::vector<std::string> speechArgs() const override { return {"--mode", "forbidden"}; }

  std::string signer() const {
    const std::string stub = std::string("live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=") +
                             kInternalId + ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" + kVisitor +
                             ",device_platform=web,device_type=,ac=,identity=audience";
    return "fixed:" + FakeLive::expectedSignature(testing::md5Hex(stub));
  }
};

TEST_F(HeadlessLocalVoiceTest, ARefusedServiceIsHeardInTheLocalVoiceAndThePageIsTold) {
  startHeadless({"--wire", "current", "--signer", signer()});
  EventStream events(port, token);
  const nlohmann::json voices = nlohmann::json::parse(call("App.Voices", nlohmann::json::array()), nullptr, false);
  ASSERT_TRUE(voices.is_array() && !voices.empty()) << voices;
  EXPECT_EQ(voices[0]["ShortName"], "local");
  EXPECT_EQ(voices[0]["LocalName"], "本地语音");

  ASSERT_EQ(call("App.Connect", {settings("123")}), "true") << headless->errorOutput();
  ASSERT_TRUE(events.waitForCount("event: utterance", 1)) << headless->errorOutput();  // the connect notice
  ASSERT_TRUE(events.waitForCount("event: speech-state", 1));
  ASSERT_TRUE(waitForPushClients(1));
  ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Alice","content":"hello"})",
                                "application/json"));
  ASSERT_TRUE(events.waitForCount("event: utterance", 2)) << headless->errorOutput();

  // The reply's clip is the local voice's WAV; a.mp3 keeps the online service's audio only.
  auto clip = page->Get("/audio/2");
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->status, 200);
  EXPECT_EQ(clip->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(clip->body.substr(0, 4), "RIFF");
  EXPECT_GT(clip->body.size(), 10000u);
  EXPECT_FALSE(std::filesystem::exists(workDir + "/a.mp3"));
  EXPECT_EQ(events.count(kEvent), 0u);

  const nlohmann::json state = nlohmann::json::parse(call("App.State", nlohmann::json::array()), nullptr, false);
  ASSERT_TRUE(state.contains("speech")) << state;
  EXPECT_EQ(state["speech"]["online"], false);
  EXPECT_NE(state["speech"]["reason"].get<std::string>().find("403"), std::string::npos) << state;
  EXPECT_EQ(state["speech"]["localVoice"]["available"], true);
  // The settings turn it off: the next reply finds the service alone, and nothing is said.
  ASSERT_EQ(call("App.SaveSettings", {R"({"localFallback":false})"}), "true");
  const nlohmann::json off = nlohmann::json::parse(call("App.State", nlohmann::json::array()), nullptr, false);
  EXPECT_EQ(off["speech"]["online"], true) << off;
  ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Bo","content":"again"})",
                                "application/json"));
  EXPECT_TRUE(waitForLogLines(*headless, "[弹幕] Bo : again", 1));
  // The console tells of each refusal: the first, and this reply's.
  int refusals = 0;
  while (refusals < 2) {
    std::optional<std::string> line = headless->readLine(kDeadline);
    ASSERT_TRUE(line) << headless->errorOutput();
    if (line->find("HTTP 403") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(events.count("event: utterance"), 2u);
  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
}

TEST_F(HeadlessLocalVoiceTest, TheLegacyWireHasNoLocalVoice) {
  startHeadless();
  const nlohmann::json voices = nlohmann::json::parse(call("App.Voices", nlohmann::json::array()), nullptr, false);
  ASSERT_TRUE(voices.is_array()) << voices;
  for (const auto& voice : voices) EXPECT_NE(voice["ShortName"], "local");
  const nlohmann::json state = nlohmann::json::parse(call("App.State", nlohmann::json::array()), nullptr, false);
  EXPECT_FALSE(state.contains("speech")) << state;
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
}

class HeadlessSignedInTest : public HeadlessCurrentWireTest {
 protected:
  std::vector<std::string> liveArgs() const override {
    return {"--wire", "current", "--page-uid", kVisitor, "--gifts-need-session"};
  }
  static std::string signature() {
    const std::string stub = std::string("live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=") +
                             kInternalId + ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" + kVisitor +
                             ",device_platform=web,device_type=,ac=,identity=audience";
    return FakeLive::expectedSignature(testing::md5Hex(stub));
  }
#ifdef OVANTRA_CHROMIUM
  // The browser program the test starts the host with. Chromium will not start as root with its
  // sandbox; only a test run as root gets the flag, through a wrapper of its own (the program's
  // defaults never pass it).
  std::string chromiumForTheTest() const {
    if (::geteuid() != 0) return OVANTRA_CHROMIUM;
    const std::string wrapper = std::filesystem::absolute(folder + "chromium-without-sandbox").string();
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << OVANTRA_CHROMIUM << "' --no-sandbox \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
  }
#endif
  // Connects to room 123 with a gift template, pushes a gift twice (one message id) and a chat;
  // the gift is spoken once, and `session` (the cookie's value) went to the site's requests and
  // nowhere else: not to the output, the log, the events, a bridge answer, or a file of the
  // program's (a browser's profile folder, `browserProfile`, aside).
  void expectAGiftSpokenAndTheSecretKept(const std::string& session, const std::string& browserProfile) {
    EventStream events(port, token);
    const std::string withGifts = nlohmann::json{{"roomId", "123"},
                                                 {"voice", "zh-CN-XiaoxiaoNeural"},
                                                 {"enterMsg", ""},
                                                 {"likeMsg", ""},
                                                 {"giftMsg", "谢谢{{.NickName}}的{{.GiftName}}"},
                                                 {"chatMsg", "{{.NickName}}说{{.Msg}}"}}
                                      .dump();
    std::vector<std::string> answers;
    answers.push_back(call("App.Connect", {withGifts}));
    ASSERT_EQ(answers.back(), "true") << headless->errorOutput();
    ASSERT_TRUE(events.waitForCount(kEvent, 1));  // the connect notice
    ASSERT_TRUE(waitForPushClients(1));
    EXPECT_EQ(liveState().value("pageRequests", 0), 1);  // one page load for the attempt
    const nlohmann::json handshake = liveState()["handshakes"].back();
    EXPECT_NE(handshake["headers"].value("Cookie", std::string()).find("sessionid=" + session), std::string::npos);

    // The same gift pushed twice (one message id) is spoken once on today's wire.
    for (int i = 0; i < 2; ++i) {
      auto gift = liveControl->Post(
          "/_fake/push", R"({"method":"WebcastGiftMessage","nickName":"Ann","giftName":"小心心","comboCount":1,"msgId":501})",
          "application/json");
      ASSERT_TRUE(gift);
      ASSERT_EQ(gift->status, 200) << gift->body;
    }
    ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Bob","content":"hi","msgId":502})",
                                  "application/json"));
    ASSERT_TRUE(events.waitForCount(kEvent, 2)) << headless->errorOutput();  // the gift, spoken
    // The chat pushed after the repeat is handled: the repeat, had it been, was before it.
    ASSERT_TRUE(waitForLogLines(*headless, "[弹幕] Bob : hi", 1)) << headless->errorOutput();
    for (const char* method : {"App.State", "App.LoadSettings", "App.Voices"}) {
      answers.push_back(call(method, nlohmann::json::array()));
    }
    answers.push_back(call("App.Disconnect", nlohmann::json::array()));
    EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
    const std::string out = headless->readRest(5s);
    const std::string log = headless->errorOutput();
    EXPECT_NE(log.find("[礼物] Ann : 小心心 * 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("[礼物] Ann : 小心心 * 1"), log.rfind("[礼物] Ann : 小心心 * 1")) << "logged once: " << log;

    // The secret went to the site in the requests, and nowhere else: not to the output, the log,
    // the events or a bridge answer, nor into a file of the program's.
    EXPECT_EQ(out.find(session), std::string::npos);
    EXPECT_EQ(headless->errorOutput().find(session), std::string::npos);
    EXPECT_EQ(events.count(session), 0u);
    for (const std::string& answer : answers) EXPECT_EQ(answer.find(session), std::string::npos) << answer;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workDir)) {
      // A browser's profile is the one store that keeps it, as a browser does.
      if (!browserProfile.empty() && entry.path().string().rfind(browserProfile, 0) == 0) continue;
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(testing::readFile(entry.path().string()).find(session), std::string::npos) << entry.path();
    }
  }
};

TEST_F(HeadlessSignedInTest, ACookieFileSignsTheHostInAndItsSecretStaysInTheRequests) {
  const std::string session = liveState().value("sessionId", std::string());
  ASSERT_EQ(session.rfind("fake-session-", 0), 0u) << session;
  const std::string cookieFile = std::filesystem::absolute(folder + "cookies.txt").string();
  std::ofstream(cookieFile) << "# Netscape HTTP Cookie File\n#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t0\tsessionid\t"
                            << session << "\n";
  std::filesystem::permissions(cookieFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  startHeadless({"--wire", "current", "--signer", "fixed:" + signature(), "--cookie-file", cookieFile});
  expectAGiftSpokenAndTheSecretKept(session, "");
}

#ifdef OVANTRA_CHROMIUM
TEST_F(HeadlessSignedInTest, AChromiumProfileSignedInLoadsThePageOnceAndSigns) {
  const std::string session = liveState().value("sessionId", std::string());
  ASSERT_EQ(session.rfind("fake-session-", 0), 0u) << session;
  const std::string browser = chromiumForTheTest();
  // What a person's sign-in leaves in the profile: the fake's session page, loaded in the
  // program's own profile folder before the program starts.
  startHeadless({"--wire", "current", "--signer", "cdp:" + browser}, [&](const std::string& workDir) {
    shell::DevToolsSiteOptions options;
    options.browser = browser;
    options.profileDir = workDir + "/config/ovantra/site-chromium";
    options.userAgent = room::kCurrentUserAgent;
    options.extraCaFile = caFile;
    auto site = shell::makeDevToolsSiteSession(options);
    Result<room::RoomPage> seeded = site->load(liveOrigin + "/_fake/session", {});
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  });
  expectAGiftSpokenAndTheSecretKept(session, workDir + "/config/ovantra/site-chromium");
  EXPECT_TRUE(liveState()["refusals"].empty());  // the page's own script signed
}

TEST_F(HeadlessSignedInTest, AChromiumProfileWithACookieFileSendsTheFilesSession) {
  const std::string session = liveState().value("sessionId", std::string());
  ASSERT_EQ(session.rfind("fake-session-", 0), 0u) << session;
  const std::string browser = chromiumForTheTest();
  // A profile that never signed in; the session comes from the file, on the push handshake.
  const std::string cookieFile = std::filesystem::absolute(folder + "cookies.txt").string();
  std::ofstream(cookieFile) << "#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t0\tsessionid\t" << session << "\n";
  std::filesystem::permissions(cookieFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  startHeadless({"--wire", "current", "--signer", "cdp:" + browser, "--cookie-file", cookieFile});
  expectAGiftSpokenAndTheSecretKept(session, workDir + "/config/ovantra/site-chromium");
}
#endif

TEST_F(HeadlessSignedInTest, WithoutTheCookieFileTheGiftNeverComes) {
  startHeadless({"--wire", "current", "--signer", "fixed:" + signature()});
  EventStream events(port, token);
  nlohmann::json withGifts = nlohmann::json::parse(settings("123"));
  withGifts["giftMsg"] = "谢谢{{.NickName}}的{{.GiftName}}";
  ASSERT_EQ(call("App.Connect", {withGifts.dump()}), "true") << headless->errorOutput();
  ASSERT_TRUE(events.waitForCount(kEvent, 1));
  ASSERT_TRUE(waitForPushClients(1));
  ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastGiftMessage","nickName":"Ann","giftName":"小心心","comboCount":1})",
                                "application/json"));
  // A chat pushed after the gift is spoken; the gift before it never was.
  ASSERT_TRUE(liveControl->Post("/_fake/push", R"({"method":"WebcastChatMessage","nickName":"Bob","content":"hi"})",
                                "application/json"));
  ASSERT_TRUE(events.waitForCount(kEvent, 2));
  EXPECT_EQ(call("App.Disconnect", nlohmann::json::array()), "null");
  EXPECT_EQ(headless->stop(SIGTERM, kDeadline), 0);
  EXPECT_EQ(headless->errorOutput().find("[礼物]"), std::string::npos) << headless->errorOutput();
  EXPECT_NE(headless->errorOutput().find("[弹幕] Bob : hi"), std::string::npos);
}

TEST_F(HeadlessTest, BadSettingsAndOverlappingConnectsAnswerFalse) {
  startHeadless();
  EXPECT_EQ(call("App.Connect", {"{}"}), "false");
  EXPECT_EQ(call("App.Connect", {R"({"roomId":123})"}), "false");
  EXPECT_EQ(call("App.Connect", {"{"}), "false");
  EXPECT_EQ(call("App.Connect", {123}).substr(0, 3), "400");
  // Several connects at once: at most one gets through, the rest answer false.
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> answers;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      auto r = c.Post("/bridge/call/App.Connect", {{"X-Ovantra-Token", token}},
                      nlohmann::json::array({settings("44")}).dump(), "application/json");
      std::lock_guard lock(mutex);
      answers.push_back(r ? r->body : "no answer");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(std::count(answers.begin(), answers.end(), "true"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "true") + std::count(answers.begin(), answers.end(), "false"),
            6);
}

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string inErr;
};

TEST(HeadlessFlagsTest, HelpAndBadFlags) {
  {
    ChildProcess help({OVANTRA_HEADLESS, "--help"}, "flags-help");
    std::string out = help.readRest(kDeadline);
    EXPECT_EQ(help.wait(kDeadline), 0);
    for (const char* flag : {"--port", "--wire", "--signer", "--no-reconnect", "--live-origin", "--push-host",
                             "--speech-url", "--ca-file", "--help"}) {
      EXPECT_NE(out.find(flag), std::string::npos) << flag;
    }
  }
  const std::vector<FlagCase> table = {
      {"unknown flag", {"--verbose"}, 2, "unknown option --verbose"},
      {"argument", {"extra"}, 2, "unknown option extra"},
      {"missing value", {"--port"}, 2, "needs a value"},
      {"port not a number", {"--port", "http"}, 2, "bad port"},
      {"port too large", {"--port", "70000"}, 2, "bad port"},
      {"origin without scheme", {"--live-origin", "live.example"}, 2, "bad live origin"},
      {"speech URL not a WebSocket", {"--speech-url=https://x"}, 2, "bad speech URL"},
      {"push host with a path", {"--push-host", "a/b"}, 2, "bad push host"},
      {"empty host in the list", {"--push-host", "a:1,,b:2"}, 2, "bad push host"},
      {"unknown wire profile", {"--wire", "2024"}, 2, "bad wire profile 2024"},
      {"unknown signer", {"--signer", "magic"}, 2, "bad signer magic"},
      {"fixed signer without a value", {"--signer", "fixed:"}, 2, "bad signer"},
      {"a browser by name, not by its path", {"--signer", "cdp:chromium"}, 2, "bad signer cdp:chromium"},
      {"no-reconnect takes no value", {"--no-reconnect=yes"}, 2, "unknown option"},
  };
  int n = 0;
  for (const FlagCase& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {OVANTRA_HEADLESS};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess program(argv, "flags-" + std::to_string(++n));
    EXPECT_EQ(program.readRest(kDeadline), "");
    EXPECT_EQ(program.wait(kDeadline), c.status);
    std::string err = program.errorOutput();
    EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
    EXPECT_NE(err.find("usage: ovantra-headless"), std::string::npos) << err;
  }
}

// The default signer is the web view: without a display (or in a build without one) the host says
// so at once and names the flags that need none.
TEST(HeadlessFlagsTest, ASignerThatCannotWorkHereFailsAtStart) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  struct Case {
    std::vector<std::string> args;
    std::string inErr;
  };
  const std::vector<Case> table = {
      {{}, "pass --signer fixed:VALUE or --wire legacy"},  // the web view, without a display
  };
  int n = 0;
  for (const Case& c : table) {
    std::vector<std::string> argv = {OVANTRA_HEADLESS};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess program(argv, "flags-start-" + std::to_string(++n));
    EXPECT_EQ(program.readRest(kDeadline), "");
    EXPECT_EQ(program.wait(kDeadline), 1);
    std::string err = program.errorOutput();
    EXPECT_NE(err.find("ovantra-headless: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
  }
}

TEST(HeadlessFlagsTest, GivenPortIsUsed) {
  int free = unusedPort();
  ChildProcess program({OVANTRA_HEADLESS, "--wire", "legacy", "--port=" + std::to_string(free)}, "flags-port");
  auto first = program.readLine(kDeadline);
  ASSERT_TRUE(first) << program.errorOutput();
  EXPECT_EQ(first->rfind("http://127.0.0.1:" + std::to_string(free) + "/?token=", 0), 0u) << *first;
  EXPECT_EQ(program.stop(SIGINT, kDeadline), 0);
}

}  // namespace
}  // namespace ovantra
