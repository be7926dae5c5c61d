#include "room_test_support.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace ovantra::room::testing {

std::vector<std::string> linesOf(const std::string& text, bool stripLogPrefix) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (stripLogPrefix) {
      EXPECT_TRUE(std::regex_search(line, prefix)) << "no date/time prefix: " << line;
      line = std::regex_replace(line, prefix, "");
    }
    lines.push_back(line);
  }
  return lines;
}

// ---- ConnectProxy ----------------------------------------------------------------------------

namespace {

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(found->ai_family, found->ai_socktype, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(int refuseWithStatus) : refuseStatus(refuseWithStatus) {
  if (::pipe(stopPipe) != 0) throw std::runtime_error("pipe");
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listenPort = ntohs(address.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(stopPipe[1], "x", 1);
  acceptor.join();
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mutex);
    running.swap(workers);
  }
  for (std::thread& worker : running) worker.join();
  ::close(listener);
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
}

std::vector<std::string> ConnectProxy::requestLines() {
  std::lock_guard lock(mutex);
  return lines;
}

void ConnectProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex);
    workers.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string request;
  char buffer[16 * 1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) break;
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string firstLine = request.substr(0, request.find("\r\n"));
  {
    std::lock_guard lock(mutex);
    lines.push_back(firstLine);
  }
  // "CONNECT host:port HTTP/1.1"
  std::string authority = firstLine.size() > 8 ? firstLine.substr(8, firstLine.find(' ', 8) - 8) : "";
  size_t colon = authority.rfind(':');
  int upstream = -1;
  if (refuseStatus == 0 && colon != std::string::npos && firstLine.rfind("CONNECT ", 0) == 0) {
    upstream = connectTo(authority.substr(0, colon), authority.substr(colon + 1));
  }
  if (upstream < 0) {
    int status = refuseStatus ? refuseStatus : 502;
    writeAll(client, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    int from = fds[0].revents ? client : upstream;
    int to = from == client ? upstream : client;
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    writeAll(to, std::string(buffer, static_cast<size_t>(n)));
  }
  ::close(upstream);
  ::close(client);
}

// ---- ProxyEnvironment ------------------------------------------------------------------------

namespace {
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
}

ProxyEnvironment::ProxyEnvironment() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// ---- RoomTest --------------------------------------------------------------------------------

RoomTest::RoomTest() { fake.setInternalId("456"); }

void RoomTest::TearDown() {
  if (room) {
    (void)room->disconnect();
    EXPECT_TRUE(room->waitForThreadsToEnd(20s)) << "the room's threads did not end";
  }
}

RoomSettings RoomTest::settings(std::chrono::milliseconds heartbeatPeriod) {
  RoomSettings s;
  s.endpoints.liveOrigin = fake.origin();
  s.endpoints.pushHost = fake.pushHost();
  s.endpoints.extraCaFile = fake.caFile();
  s.heartbeatPeriod = heartbeatPeriod;
  return s;
}

std::shared_ptr<RoomListener> RoomTest::listener() {
  app::RoomTtsConfig templates;
  templates.enterTemplate = "enter {{.NickName}}";
  templates.chatTemplate = "chat {{.NickName}} {{.Msg}}";
  templates.giftTemplate = "gift {{.NickName}} {{.GiftName}}";
  templates.likeTemplate = "like {{.NickName}} {{.N}}";
  return std::make_shared<app::Responder>(
      app::Replies(templates), "zh-CN-XiaoxiaoNeural", "123",
      [this](const std::string& text, const std::string& voice) { speech.speak(text, voice); }, context);
}

Result<std::shared_ptr<Room>> RoomTest::makeRoom(const std::string& path, std::chrono::milliseconds period) {
  return Room::create(fake.origin() + path, listener(), settings(period));
}

void RoomTest::connect(std::chrono::milliseconds heartbeatPeriod) {
  Result<std::shared_ptr<Room>> made = makeRoom("/123", heartbeatPeriod);
  ASSERT_TRUE(made.ok()) << made.error().message;
  room = made.value();
  Status connected = room->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
}

std::vector<std::string> RoomTest::consoleLines() {
  std::vector<std::string> lines = linesOf(capture->out(), false);
  std::erase_if(lines, [](const std::string& line) { return line.rfind("tmpl: ", 0) == 0; });
  return lines;
}

std::vector<ovantra::testing::ReceivedFrame> RoomTest::nonHeartbeats() {
  std::vector<ovantra::testing::ReceivedFrame> result;
  for (auto& frame : fake.receivedFrames()) {
    if (frame.data != kHeartbeat) result.push_back(frame);
  }
  return result;
}

std::vector<ovantra::testing::ReceivedFrame> RoomTest::heartbeats() {
  std::vector<ovantra::testing::ReceivedFrame> result;
  for (auto& frame : fake.receivedFrames()) {
    if (frame.data == kHeartbeat) result.push_back(frame);
  }
  return result;
}

}  // namespace ovantra::room::testing
