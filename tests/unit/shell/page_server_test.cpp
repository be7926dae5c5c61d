// The loopback page server against real HTTP clients on 127.0.0.1: who may call, what each path
// answers, the file route, the event stream, and calls that overlap.

#include <gtest/gtest.h>

#include <httplib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "log/log.hpp"
#include "scripted_room.hpp"
#include "shell/event_hub.hpp"
#include "shell/file_route.hpp"
#include "shell/overlay.hpp"
#include "shell/page_files.hpp"
#include "shell/page_server.hpp"
#include "test_support.hpp"

namespace ovantra::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

// Server options that differ from the defaults in one member, set by name: a designated
// initializer would leave the members without a default of their own uninitialized in the
// compiler's eyes, which warns about each.
template <typename T>
PageServerOptions optionsWith(T PageServerOptions::*member, std::type_identity_t<T> value) {
  PageServerOptions options;
  options.*member = value;
  return options;
}

void writeFile(const std::string& name, const std::string& bytes) {
  std::filesystem::remove_all(name);
  std::ofstream(name, std::ios::binary) << bytes;
}

class PageServerTest : public ::testing::Test {
 protected:
  // Each test runs as a process of its own, possibly beside the others in the same working
  // folder; the file route reads a.mp3 from the working folder, so each test gets its own.
  void SetUp() override {
    folder = std::filesystem::absolute(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    start({});
  }
  void TearDown() override {
    if (server) server->stop();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
  }

  void start(PageServerOptions options) {
    if (server) server->stop();
    server.reset();
    app = std::make_unique<app::App>(Endpoints{}, rooms.resolver(), synthesize);
    auto created = PageServer::create(*app, options);
    ASSERT_TRUE(created.ok()) << created.error().message;
    server = std::move(created).value();
    app->startup(server->context());
    // The system's httplib is built without ThreadSanitizer, and its client sets up a shared
    // parser on first use in a way the sanitizer cannot follow; do that once here, before any
    // test starts clients on threads of their own.
    ASSERT_TRUE(client()->Get("/"));
    client()->Get("/bridge/events?token=" + server->token(), [](const char*, size_t) { return false; });
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    c->set_read_timeout(60, 0);
    c->set_connection_timeout(10, 0);
    c->set_decompress(false);
    return c;
  }

  httplib::Headers withToken() const { return {{"X-Ovantra-Token", server->token()}}; }

  httplib::Result call(const std::string& method, const std::string& body) const {
    return client()->Post("/bridge/call/" + method, withToken(), body, "application/json");
  }

  std::filesystem::path folder, previous;
  testing::ScriptedRooms rooms;
  speech::Synthesizer synthesize;  // empty: the read-aloud service (unreachable from tests)
  std::unique_ptr<app::App> app;
  std::unique_ptr<PageServer> server;
};

// Reads an event stream on a thread of its own and keeps everything that arrived.
class EventReader {
 public:
  // `token`: the page's token, or a whole query such as "key=<overlay key>".
  EventReader(int port, const std::string& token, httplib::Headers headers = {}) : client("127.0.0.1", port) {
    client.set_read_timeout(60, 0);
    client.set_decompress(false);
    const std::string query = token.starts_with("key=") ? token : "token=" + token;
    thread = std::thread([this, query, headers] {
      auto result = client.Get(
          "/bridge/events?" + query, headers,
          [this](const httplib::Response& response) {
            std::lock_guard lock(mutex);
            status = response.status;
            contentType = response.get_header_value("Content-Type");
            cacheControl = response.get_header_value("Cache-Control");
            contentEncoding = response.get_header_value("Content-Encoding");
            changed.notify_all();
            return true;
          },
          [this](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            text.append(data, size);
            changed.notify_all();
            return true;
          });
      std::lock_guard lock(mutex);
      ended = true;
      if (!result && status == 0) status = -1;
      changed.notify_all();
    });
  }
  ~EventReader() {
    stop();
    thread.join();
  }
  // Closes the stream from this end. Under Wine the reading thread only notices at the server's
  // next write (a keep-alive, 15 s apart), so a test with many readers stops them all before any
  // is joined.
  void stop() { client.stop(); }

  bool waitFor(const std::string& part) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return text.find(part) != std::string::npos; });
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return ended; });
  }
  std::string received() {
    std::lock_guard lock(mutex);
    return text;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int status = 0;
  std::string contentType, cacheControl, contentEncoding;

 private:
  httplib::Client client;
  std::thread thread;
  std::string text;
  bool ended = false;
};

TEST_F(PageServerTest, AddressIsLoopbackWithA128BitToken) {
  EXPECT_TRUE(std::regex_match(server->address(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32})")))
      << server->address();
  EXPECT_EQ(server->address(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());
  std::string first = server->token();
  start({});
  EXPECT_NE(server->token(), first);
}

TEST_F(PageServerTest, ListensOn127001Only) {
  namespace ip = boost::asio::ip;
  const auto port = static_cast<unsigned short>(server->port());
  const ip::tcp::endpoint otherLoopback(ip::make_address("127.0.0.2"), port);
  boost::asio::io_context io;
  // Had the server bound every address, this bind to another loopback address would collide.
  {
    ip::tcp::socket socket(io, ip::tcp::v4());
    boost::system::error_code error;
    socket.bind(otherLoopback, error);
    EXPECT_FALSE(error) << error.message();
  }
  // Windows lets a bind to one address share the port with a socket bound to every address, so
  // the bind alone proves nothing there: a server on every address would also take this
  // connection.
  ip::tcp::socket visitor(io);
  boost::system::error_code error;
  visitor.connect(otherLoopback, error);
  EXPECT_EQ(error, boost::asio::error::connection_refused) << error.message();
}

TEST_F(PageServerTest, AGivenPortIsUsedAndABusyOneIsAnError) {
  int busy = server->port();
  auto second = PageServer::create(*app, optionsWith(&PageServerOptions::port, busy));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find(std::to_string(busy)), std::string::npos);
  server->stop();
  server.reset();
  auto again = PageServer::create(*app, optionsWith(&PageServerOptions::port, busy));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->port(), busy);
}

struct Row {
  const char* name;
  std::string method;
  std::string path;
  enum class Token { Good, None, Wrong, Short } token;
  std::string host;  // empty: the client's own, 127.0.0.1:<port>; "@" is replaced by the port
  std::string body;
  int status;
  std::string want;  // exact body
};

TEST_F(PageServerTest, WhoMayCallAndWhatEachPathAnswers) {
  const std::string notFound = "404 page not found";
  using T = Row::Token;
  const std::vector<Row> table = {
      {"call", "POST", "/bridge/call/App.Greet", T::Good, "", R"(["x"])", 200, R"("Hello x, It's show time!")"},
      {"no token", "POST", "/bridge/call/App.Greet", T::None, "", R"(["x"])", 401, "missing or wrong token"},
      {"wrong token", "POST", "/bridge/call/App.Greet", T::Wrong, "", R"(["x"])", 401, "missing or wrong token"},
      {"token prefix", "POST", "/bridge/call/App.Greet", T::Short, "", R"(["x"])", 401, "missing or wrong token"},
      {"token checked before the method", "POST", "/bridge/call/App.Nope", T::None, "", "[]", 401,
       "missing or wrong token"},
      {"unknown method", "POST", "/bridge/call/App.Nope", T::Good, "", "[]", 404, "unknown method App.Nope"},
      {"bad arguments", "POST", "/bridge/call/App.Greet", T::Good, "", "[1]", 400,
       "argument 1 of App.Greet must be a string, got number"},
      {"bad JSON", "POST", "/bridge/call/App.Connect", T::Good, "", "[", 400, "arguments are not valid JSON"},
      {"disconnect", "POST", "/bridge/call/App.Disconnect", T::Good, "", "[]", 200, "null"},
      {"localhost host", "POST", "/bridge/call/App.Greet", T::Good, "localhost:@", R"(["y"])", 200,
       R"("Hello y, It's show time!")"},
      {"host in capitals", "POST", "/bridge/call/App.Greet", T::Good, "LOCALHOST:@", R"(["y"])", 200,
       R"("Hello y, It's show time!")"},
      {"foreign host", "POST", "/bridge/call/App.Greet", T::Good, "evil.example:@", R"(["x"])", 403, "forbidden host"},
      {"host without port", "POST", "/bridge/call/App.Greet", T::Good, "127.0.0.1", R"(["x"])", 403,
       "forbidden host"},
      {"host with another port", "GET", "/", T::None, "127.0.0.1:1", "", 403, "forbidden host"},
      {"rebound name for the page", "GET", "/", T::None, "attacker.example", "", 403, "forbidden host"},
      {"rebound name for the audio", "GET", "/files/a.mp3", T::None, "attacker.example", "", 403, "forbidden host"},
      {"rebound name for events", "GET", "/bridge/events", T::Good, "attacker.example", "", 403, "forbidden host"},
      {"events without token", "GET", "/bridge/events", T::None, "", "", 401, "missing or wrong token"},
      {"events with a wrong token", "GET", "/bridge/events", T::Wrong, "", "", 401, "missing or wrong token"},
      {"call by GET", "GET", "/bridge/call/App.Greet", T::Good, "", "", 404, notFound},
      {"call by PUT", "PUT", "/bridge/call/App.Greet", T::Good, "", R"(["x"])", 404, notFound},
      {"unknown page", "GET", "/nothing", T::None, "", "", 404, notFound},
      {"unknown path by POST", "POST", "/nothing", T::None, "", "x", 404, notFound},
      {"unknown path by DELETE", "DELETE", "/nothing", T::None, "", "", 404, notFound},
      {"folder of the assets", "GET", "/assets/", T::None, "", "", 404, notFound},
      {"no parent folders", "GET", "/../index.html", T::None, "", "", 404, notFound},
      {"body over 1 MiB", "POST", "/bridge/call/App.Greet", T::Good, "", "[\"" + std::string(2 << 20, 'x') + "\"]",
       400, "request body too large"},
      {"10 MiB body", "POST", "/bridge/call/App.Connect", T::Good, "", std::string(10 << 20, '['), 400,
       "request body too large"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::string token = server->token();
    if (row.token == T::Wrong) token.back() = token.back() == '0' ? '1' : '0';
    if (row.token == T::Short) token.pop_back();
    httplib::Headers headers;
    std::string path = row.path;
    if (row.token != T::None) {
      if (path == "/bridge/events") {
        path += "?token=" + token;
      } else {
        headers.emplace("X-Ovantra-Token", token);
      }
    }
    if (!row.host.empty()) {
      std::string host = row.host;
      if (auto at = host.find('@'); at != std::string::npos) host.replace(at, 1, std::to_string(server->port()));
      headers.emplace("Host", host);
    }
    auto c = client();
    httplib::Result result = row.method == "GET"    ? c->Get(path, headers)
                             : row.method == "POST" ? c->Post(path, headers, row.body, "application/json")
                             : row.method == "PUT"  ? c->Put(path, headers, row.body, "application/json")
                                                    : c->Delete(path, headers);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->body, row.want);
  }
}

TEST_F(PageServerTest, PageFilesComeFromTheEmbeddedTable) {
  auto c = client();
  auto index = c->Get("/?token=" + server->token());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>ovantra</title>"), std::string::npos);

  // The table holds exactly the page folder of the build, byte for byte, and every file is served
  // at its own path with a type by its extension; the overlay page only at /overlay, with its key.
  const std::string overlayUrl = server->overlayAddress();
  const std::string overlayPath = overlayUrl.substr(overlayUrl.find("/overlay?key="));
  ASSERT_NE(findPageFile(kOverlayPageFile), nullptr);
  std::size_t onDisk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OVANTRA_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++onDisk;
    std::string path = "/" + std::filesystem::relative(entry.path(), OVANTRA_PAGE_DIR).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PageFile* file = findPageFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->bytes, bytes) << path;
    if (path == kOverlayPageFile) {
      auto hidden = c->Get(path);
      ASSERT_TRUE(hidden);
      EXPECT_EQ(hidden->status, 404);
      auto overlay = c->Get(overlayPath);
      ASSERT_TRUE(overlay);
      EXPECT_EQ(overlay->status, 200);
      EXPECT_EQ(overlay->body, bytes);
      EXPECT_EQ(overlay->get_header_value("Content-Type"), "text/html; charset=utf-8");
      continue;
    }
    // Sent as they are even to a browser that takes compressed answers (compressing them anew
    // for each request cost the window more than a second at every page load).
    auto served = c->Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->status, 200) << path;
    EXPECT_EQ(served->get_header_value("Content-Encoding"), "") << path;
    EXPECT_EQ(served->body, bytes) << path;
    EXPECT_EQ(served->get_header_value("Content-Type"), file->contentType) << path;
    if (path == "/index.html") {
      EXPECT_EQ(index->body, bytes);
    }
    if (path.ends_with(".js")) {
      EXPECT_EQ(file->contentType, "text/javascript; charset=utf-8");
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(file->contentType, "text/css; charset=utf-8");
    }
  }
  EXPECT_EQ(pageFiles().size(), onDisk);
  EXPECT_GE(onDisk, 1u);
}

struct FileRow {
  const char* name;
  std::string method;
  std::string path;
  int status;
  std::string body;
  std::string printed;
};

TEST_F(PageServerTest, FileRouteServesTheLatestAudio) {
  const std::string audio = std::string("\x1A\x45\xDF\xA3", 4) + std::string("webm\0opus", 9);
  struct Setup {
    const char* name;
    std::function<void()> prepare;
    std::vector<FileRow> rows;
  };
  const std::vector<Setup> setups = {
      {"no file yet",
       [] { std::filesystem::remove_all("a.mp3"); },
       {{"missing", "GET", "/files/a.mp3", 404, "", "open a.mp3: no such file or directory\n"}}},
      {"a directory in its place",
       [] {
         std::filesystem::remove_all("a.mp3");
         std::filesystem::create_directory("a.mp3");
       },
       // Linux opens a folder and fails at reading it; the Windows C runtime refuses to open it.
       {{"unreadable", "GET", "/files/a.mp3", 404, "",
         testing::kPosixSystem ? "read a.mp3: is a directory\n" : "open a.mp3: permission denied\n"}}},
      {"empty file", [] { writeFile("a.mp3", ""); }, {{"empty", "GET", "/files/a.mp3", 200, "", ""}}},
      {"audio",
       [&] { writeFile("a.mp3", audio); },
       {
           {"plain", "GET", "/files/a.mp3", 200, audio, ""},
           {"with a query", "GET", "/files/a.mp3?t=12345", 200, audio, ""},
           {"by POST", "POST", "/files/a.mp3", 200, audio, ""},
           {"by PUT", "PUT", "/files/a.mp3", 200, audio, ""},
           {"by DELETE", "DELETE", "/files/a.mp3", 200, audio, ""},
           {"by OPTIONS", "OPTIONS", "/files/a.mp3", 200, audio, ""},
           {"slash appended", "GET", "/files/a.mp3/", 404, "404 page not found", ""},
           {"another name", "GET", "/files/b.mp3", 404, "404 page not found", ""},
           {"other case", "GET", "/files/A.mp3", 404, "404 page not found", ""},
           {"the folder", "GET", "/files/", 404, "404 page not found", ""},
           {"without the folder", "GET", "/a.mp3", 404, "404 page not found", ""},
       }},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    setup.prepare();
    for (const FileRow& row : setup.rows) {
      SCOPED_TRACE(row.name);
      log::Capture capture;
      auto c = client();
      httplib::Result result = row.method == "GET"     ? c->Get(row.path)
                               : row.method == "POST"  ? c->Post(row.path, "x", "text/plain")
                               : row.method == "PUT"   ? c->Put(row.path, "x", "text/plain")
                               : row.method == "DELETE" ? c->Delete(row.path)
                                                        : c->Options(row.path);
      ASSERT_TRUE(result) << httplib::to_string(result.error());
      EXPECT_EQ(result->status, row.status);
      EXPECT_EQ(result->body, row.body);
      EXPECT_EQ(capture.out(), row.printed);
      if (row.path.rfind("/files/a.mp3", 0) == 0 && row.path.find("a.mp3/") == std::string::npos) {
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
      }
      if (row.status == 200 && !row.body.empty()) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "audio/webm");
    }
    }
  }
}

TEST_F(PageServerTest, FileRouteReadsTheFileAfreshEachTime) {
  auto c = client();
  writeFile("a.mp3", "first");
  auto first = c->Get("/files/a.mp3");
  writeFile("a.mp3", "second, longer");
  auto second = c->Get("/files/a.mp3");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->body, "second, longer");
}

TEST_F(PageServerTest, EventStreamDeliversEmittedEvents) {
  EventReader reader(server->port(), server->token());
  ASSERT_TRUE(reader.waitFor(": subscribed\n\n"));
  {
    std::lock_guard lock(reader.mutex);
    EXPECT_EQ(reader.status, 200);
    EXPECT_EQ(reader.contentType, "text/event-stream");
    EXPECT_EQ(reader.cacheControl, "no-cache");
  }
  server->context()->emit("message-change", {"a.mp3"});
  server->context()->emit("other", {"x", "y"});
  ASSERT_TRUE(reader.waitFor("event: other\n"));
  std::string text = reader.received();
  EXPECT_NE(text.find("event: message-change\ndata: [\"a.mp3\"]\n\nevent: other\ndata: [\"x\",\"y\"]\n\n"),
            std::string::npos)
      << text;
}

TEST_F(PageServerTest, EventStreamIsNotHeldBackByCompression) {
  EventReader reader(server->port(), server->token(), {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(reader.waitFor(": subscribed\n\n"));
  server->context()->emit("message-change", {"a.mp3"});
  ASSERT_TRUE(reader.waitFor("event: message-change\ndata: [\"a.mp3\"]\n\n"));
  std::lock_guard lock(reader.mutex);
  EXPECT_EQ(reader.contentEncoding, "");
}

TEST_F(PageServerTest, EventStreamSendsKeepAliveComments) {
  start(optionsWith(&PageServerOptions::keepAliveInterval, std::chrono::milliseconds(50)));
  EventReader reader(server->port(), server->token());
  ASSERT_TRUE(reader.waitFor(": keep-alive\n\n"));
}

TEST_F(PageServerTest, StopEndsEventStreamsCleanly) {
  EventReader first(server->port(), server->token());
  EventReader second(server->port(), server->token());
  ASSERT_TRUE(first.waitFor(": subscribed"));
  ASSERT_TRUE(second.waitFor(": subscribed"));
  // An idle keep-alive connection as well.
  auto idle = client();
  ASSERT_TRUE(idle->Get("/"));
  server->stop();
  EXPECT_TRUE(first.waitForEnd());
  EXPECT_TRUE(second.waitForEnd());
  server->stop();  // again: nothing left to do
}

TEST_F(PageServerTest, APageThatStopsReadingDoesNotHoldUpEmitOrOtherPages) {
  // A subscriber that never reads its socket.
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::socket stuck(io);
  boost::system::error_code error;
  stuck.connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())}, error);
  ASSERT_FALSE(error) << error.message();
  std::string request = "GET /bridge/events?token=" + server->token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server->port()) + "\r\n\r\n";
  ASSERT_EQ(boost::asio::write(stuck, boost::asio::buffer(request), error), request.size()) << error.message();

  EventReader reader(server->port(), server->token());
  ASSERT_TRUE(reader.waitFor(": subscribed"));
  // Far more than the stuck page's socket buffers hold (but within what a reading page's queue
  // holds): emit must return every time regardless.
  const std::vector<std::string> big = {std::string(64 * 1024, 'x')};
  for (std::size_t i = 0; i < EventHub::kQueueLimit - 10; ++i) server->context()->emit("flood", big);
  server->context()->emit("last", {"a.mp3"});
  EXPECT_TRUE(reader.waitFor("event: last\ndata: [\"a.mp3\"]\n\n"));
}

TEST_F(PageServerTest, ALongConnectDoesNotHoldUpOtherRequests) {
  rooms.holdResolve = true;
  std::atomic<bool> connectAnswered{false};
  std::string connectBody;
  std::thread connect([&] {
    auto result = call("App.Connect", R"(["{\"roomId\":\"1\"}"])");
    connectBody = result ? result->body : "no answer";
    connectAnswered = true;
  });
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!rooms.resolving && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rooms.resolving);

  // More open event streams than a fixed pool of workers would have.
  std::vector<std::unique_ptr<EventReader>> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(std::make_unique<EventReader>(server->port(), server->token()));
  for (auto& s : streams) ASSERT_TRUE(s->waitFor(": subscribed"));

  writeFile("a.mp3", "audio");
  auto c = client();
  auto greet = call("App.Greet", R"(["z"])");
  auto second = call("App.Connect", R"(["{\"roomId\":\"2\"}"])");
  auto disconnect = call("App.Disconnect", "[]");
  auto page = c->Get("/");
  auto file = c->Get("/files/a.mp3");
  ASSERT_TRUE(greet && second && disconnect && page && file);
  EXPECT_EQ(greet->body, R"("Hello z, It's show time!")");
  EXPECT_EQ(second->body, "false");  // another Connect is running
  EXPECT_EQ(disconnect->body, "null");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(file->body, "audio");
  server->context()->emit("message-change", {"a.mp3"});
  for (auto& s : streams) EXPECT_TRUE(s->waitFor("event: message-change"));
  EXPECT_FALSE(connectAnswered.load());

  rooms.gate.release();
  connect.join();
  EXPECT_EQ(connectBody, "false");  // the Disconnect meanwhile ended it
  EXPECT_EQ(rooms.resolved.load(), 1);
  for (auto& s : streams) s->stop();
}

// A reply's clip is announced with its own address, served from memory at it, and the page's
// reports on its playback come back as the queue's state.
TEST_F(PageServerTest, ClipsAreServedByIdAndPlaybackReportsReachTheQueue) {
  const std::string webm("\x1A\x45\xDF\xA3", 4);
  synthesize = [webm](const speech::SynthesisRequest& request) -> Result<std::string> { return webm + request.text; };
  start({});
  EventReader reader(server->port(), server->token());
  ASSERT_TRUE(reader.waitFor(": subscribed\n\n"));
  auto connected = call("App.Connect", R"(["{\"roomId\":\"1\",\"chatMsg\":\"hi {{.Msg}}\"}"])");
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->body, "true");
  ASSERT_TRUE(rooms.listener());
  log::Capture quiet;
  rooms.listener()->onChat({1, "A", "x"});
  ASSERT_TRUE(reader.waitFor(
      "event: utterance\ndata: [{\"id\":1,\"kind\":\"chat\",\"text\":\"hi x\",\"url\":\"/audio/1\"}]\n\n"));
  // The clip is announced first, then a.mp3 is written and announced.
  ASSERT_TRUE(reader.waitFor("\"url\":\"/audio/1\"}]\n\nevent: message-change\ndata: [\"a.mp3\"]\n\n"))
      << reader.received();
  EXPECT_EQ(ovantra::testing::readFile("a.mp3"), webm + "hi x");

  auto clip = client()->Get("/audio/1");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, 200);
  EXPECT_EQ(clip->body, webm + "hi x");
  EXPECT_EQ(clip->get_header_value("Content-Type"), "audio/webm");
  EXPECT_EQ(clip->get_header_value("Cache-Control"), "no-store");
  for (const char* gone : {"/audio/2", "/audio/0", "/audio/99999999999999999999", "/audio/x", "/audio/1/"}) {
    SCOPED_TRACE(gone);
    auto missing = client()->Get(gone);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }

  auto started = call("App.PlaybackStarted", "[1]");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->body, "null");
  ASSERT_TRUE(reader.waitFor("event: queue\ndata: [{\"pending\":0,\"playingId\":1}]\n\n"));
  ASSERT_TRUE(call("App.PlaybackEnded", "[1]"));
  ASSERT_TRUE(reader.waitFor("data: [{\"pending\":0,\"playingId\":1}]\n\nevent: queue\ndata: [{\"pending\":0,\"playingId\":null}]"))
      << reader.received();
}

// The OBS overlay's key: it opens the overlay page and the event stream, nothing else; a new key
// ends the old one; the key outlives a restart through its file.
TEST_F(PageServerTest, TheOverlayKeyOpensTheOverlayAndTheEventStreamAndNothingElse) {
  const std::string keyFile = (folder / "config" / "overlay.json").string();
  start(optionsWith(&PageServerOptions::overlayKeyFile, keyFile));
  auto info = client()->Get("/bridge/overlay", withToken());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200) << info->body;
  const auto answer = nlohmann::json::parse(info->body);
  const std::string url = answer["url"];
  std::smatch match;
  ASSERT_TRUE(std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/overlay\?key=([0-9a-f]{32}))")))
      << url;
  EXPECT_EQ(match[1].str(), std::to_string(server->port()));
  const std::string key = match[2].str();
  EXPECT_EQ(url.find(server->token()), std::string::npos);
  EXPECT_EQ(server->overlayAddress(), url);

  struct Probe {
    const char* name;
    std::function<httplib::Result()> request;
    int status;
  };
  const httplib::Headers keyAsToken{{"X-Ovantra-Token", key}};
  const std::vector<Probe> probes = {
      {"overlay page", [&] { return client()->Get("/overlay?key=" + key); }, 200},
      {"overlay page, wrong key", [&] { return client()->Get("/overlay?key=" + std::string(32, '0')); }, 401},
      {"overlay page, no key", [&] { return client()->Get("/overlay"); }, 401},
      {"overlay page, the token as key", [&] { return client()->Get("/overlay?key=" + server->token()); }, 401},
      {"bound call with the key", [&] { return client()->Post("/bridge/call/App.State", keyAsToken, "[]", "application/json"); }, 401},
      {"overlay address with the key", [&] { return client()->Get("/bridge/overlay", keyAsToken); }, 401},
      {"new key with the key", [&] { return client()->Post("/bridge/overlay/renew", keyAsToken, "", "text/plain"); }, 401},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    auto result = probe.request();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, probe.status) << result->body;
    if (probe.status == 200) {
      const PageFile* page = findPageFile(kOverlayPageFile);
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(result->body, page->bytes);
      // The built overlay (a build without the page build embeds a stand-in) is one document:
      // the script that opens the event stream with the key is inside, nothing is fetched.
      if (std::filesystem::path(OVANTRA_PAGE_DIR).filename() == "dist") {
        EXPECT_NE(result->body.find("EventSource"), std::string::npos);
        EXPECT_EQ(result->body.find(" src="), std::string::npos);
      }
    }
  }

  {
    EventReader overlayStream(server->port(), "key=" + key);
    ASSERT_TRUE(overlayStream.waitFor(": subscribed\n\n"));
    server->context()->emit("utterance", {"x"});
    EXPECT_TRUE(overlayStream.waitFor("event: utterance\n"));
  }

  // The same key after a restart, from its file; a new one ends it.
  start(optionsWith(&PageServerOptions::overlayKeyFile, keyFile));
  EXPECT_NE(server->overlayAddress().find(key), std::string::npos) << server->overlayAddress();
  auto renewed = client()->Post("/bridge/overlay/renew", withToken(), "", "text/plain");
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200);
  EXPECT_EQ(renewed->body.find(key), std::string::npos);
  EXPECT_EQ(client()->Get("/overlay?key=" + key)->status, 401);
  start(optionsWith(&PageServerOptions::overlayKeyFile, keyFile));
  EXPECT_EQ(server->overlayAddress().find(key), std::string::npos) << "the new key was kept";

  // A damaged file gives a new key instead of none.
  std::ofstream(keyFile, std::ios::trunc) << "{not json";
  start(optionsWith(&PageServerOptions::overlayKeyFile, keyFile));
  EXPECT_TRUE(std::regex_search(server->overlayAddress(), std::regex("key=[0-9a-f]{32}$"))) << server->overlayAddress();
}

TEST_F(PageServerTest, ATakenPreferredPortFallsBackToAFreeOneAndSaysSo) {
  const int taken = server->port();
  auto second = PageServer::create(*app, optionsWith(&PageServerOptions::preferredPort, taken));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(second.value()->port(), taken);
  httplib::Client other("127.0.0.1", second.value()->port());
  auto info = other.Get("/bridge/overlay", httplib::Headers{{"X-Ovantra-Token", second.value()->token()}});
  ASSERT_TRUE(info);
  const auto answer = nlohmann::json::parse(info->body);
  EXPECT_EQ(answer["preferredPort"], taken);
  EXPECT_EQ(answer["onPreferredPort"], false);
  second.value()->stop();

  server->stop();
  server.reset();
  auto onIt = PageServer::create(*app, optionsWith(&PageServerOptions::preferredPort, taken));
  ASSERT_TRUE(onIt.ok()) << onIt.error().message;
  EXPECT_EQ(onIt.value()->port(), taken);
}

TEST(FileRouteTest, ContentTypeBySignature) {
  EXPECT_EQ(audioContentType(std::string("\x1A\x45\xDF\xA3\x01", 5)), "audio/webm");
  EXPECT_EQ(audioContentType("ID3\x04"), "audio/mpeg");
  EXPECT_EQ(audioContentType("OggS"), "audio/ogg");
  EXPECT_EQ(audioContentType(""), "application/octet-stream");
  EXPECT_EQ(audioContentType("\x1A\x45"), "application/octet-stream");
}

}  // namespace
}  // namespace ovantra::shell
