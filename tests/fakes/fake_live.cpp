#include "fake_live.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "dy.pb.h"
#include "protobuf/frame.hpp"
#include "test_support.hpp"

namespace ovantra::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// ---- Frames ----------------------------------------------------------------------------------

namespace {

// The viewer of a message: a user record only when a name or an id is given.
struct Viewer {
  std::optional<std::string> nickName;
  uint64_t userId = 0;
};

template <typename Record>
void setViewer(Record& record, const Viewer& viewer) {
  if (!viewer.nickName && viewer.userId == 0) return;
  douyin::User* user = record.mutable_user();
  if (viewer.nickName) user->set_nickname(*viewer.nickName);
  if (viewer.userId != 0) user->set_id(viewer.userId);
}

std::string chatRecord(const Viewer& viewer, const std::string& content) {
  douyin::ChatMessage record;
  setViewer(record, viewer);
  record.set_content(content);
  return record.SerializeAsString();
}

// The steps of a gift combo share a group id; the last one has repeatEnd set.
struct GiftFields {
  std::optional<std::string> giftName;
  uint64_t giftId = 0;
  uint64_t comboCount = 0;
  uint64_t groupId = 0;
  uint32_t repeatEnd = 0;
};

std::string giftRecord(const Viewer& viewer, const GiftFields& gift) {
  douyin::GiftMessage record;
  setViewer(record, viewer);
  if (gift.giftName) record.mutable_gift()->set_name(*gift.giftName);
  record.set_giftid(gift.giftId);
  record.set_combocount(gift.comboCount);
  record.set_groupid(gift.groupId);
  record.set_repeatend(gift.repeatEnd);
  return record.SerializeAsString();
}

std::string likeRecord(const Viewer& viewer, uint64_t count, uint64_t total) {
  douyin::LikeMessage record;
  setViewer(record, viewer);
  record.set_count(count);
  record.set_total(total);
  return record.SerializeAsString();
}

std::string memberRecord(const Viewer& viewer) {
  douyin::MemberMessage record;
  setViewer(record, viewer);
  return record.SerializeAsString();
}

}  // namespace

std::string chatPayload(std::optional<std::string> nickName, const std::string& content) {
  return chatRecord(Viewer{std::move(nickName)}, content);
}

std::string giftPayload(std::optional<std::string> nickName, std::optional<std::string> giftName,
                        uint64_t comboCount) {
  GiftFields gift;
  gift.giftName = std::move(giftName);
  gift.comboCount = comboCount;
  return giftRecord(Viewer{std::move(nickName)}, gift);
}

std::string likePayload(std::optional<std::string> nickName, uint64_t count, uint64_t total) {
  return likeRecord(Viewer{std::move(nickName)}, count, total);
}

std::string memberPayload(std::optional<std::string> nickName) { return memberRecord(Viewer{std::move(nickName)}); }

std::string encodeResponse(const std::vector<PushMessage>& messages, bool needAck, const std::string& internalExt) {
  douyin::Response response;
  for (const PushMessage& message : messages) {
    douyin::Message* item = response.add_messageslist();
    item->set_method(message.method);
    item->set_payload(message.payload);
    if (message.msgId != 0) item->set_msgid(static_cast<int64_t>(message.msgId));
  }
  response.set_needack(needAck);
  response.set_internalext(internalExt);
  return response.SerializeAsString();
}

std::string encodeFrame(const std::string& payload, uint64_t logId) {
  douyin::PushFrame frame;
  frame.set_logid(logId);
  frame.set_payloadencoding("gzip");
  frame.set_payloadtype("msg");
  frame.set_payload(payload);
  return frame.SerializeAsString();
}

std::string gzipMembers(const std::string& data, int members) {
  if (members < 1) members = 1;
  std::string out;
  size_t part = (data.size() + static_cast<size_t>(members) - 1) / static_cast<size_t>(members);
  for (int i = 0; i < members; ++i) {
    size_t from = std::min(data.size(), part * static_cast<size_t>(i));
    out += gzip(std::string_view(data).substr(from, i + 1 == members ? std::string::npos : part));
  }
  return out;
}

std::string buildPushFrame(const std::vector<PushMessage>& messages, bool needAck, uint64_t logId,
                           const std::string& internalExt, int members) {
  return encodeFrame(gzipMembers(encodeResponse(messages, needAck, internalExt), members), logId);
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

// ---- Server ----------------------------------------------------------------------------------

namespace {

struct PushClient {
  explicit PushClient(TlsStream&& stream) : ws(std::move(stream)), pingTimer(ws.get_executor()) {}
  websocket::stream<TlsStream> ws;
  asio::steady_timer pingTimer;
  bool pongSeen = true;
  bool signedIn = false;  // the handshake carried the session cookie
  beast::flat_buffer buffer;
  std::deque<std::pair<std::string, bool>> outbox;
  bool writing = false;
  bool reading = false;
  bool open = true;
  bool accepted = false;  // the handshake's answer is out: frames may be written
};

// Whether a Cookie header holds a cookie `name` with a non-empty value (exactly `value`, when
// given).
bool carriesCookie(const std::string& header, const std::string& name, const std::optional<std::string>& value) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) {
      const std::string got = pair.substr(equals + 1);
      if (!got.empty() && (!value || got == *value)) return true;
    }
    start = end + 1;
  }
  return false;
}

std::string randomSessionId() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string id = "fake-session-";
  for (int i = 0; i < 32; ++i) id.push_back(kHex[random() % 16]);
  return id;
}

// Text as HTML shows it literally.
std::string htmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isRoomPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  return std::all_of(path.begin() + 1, path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct FakeLive::Impl {
  // Declared first so that it goes last: pending handlers still own sessions and their sockets.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string certFile;
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  uint64_t version = 0;
  std::string internalId;
  std::string ttwid;
  bool giftsNeedSession = false;
  std::string sessionId = randomSessionId();  // a new one when the site expires the session
  std::string accountName;
  bool verificationPending = false;
  // Sign-in pages by their ticket: waiting for a scan, or scanned and not yet told so.
  std::set<std::string> waitingTickets;
  std::set<std::string> scannedTickets;
  uint64_t lastTicket = 0;
  std::map<std::string, PageReply> pages;
  int handshakeStatus = 101;
  bool silent = false;
  FakeWire wire = FakeWire::Legacy;
  std::string pageUserUniqueId;
  std::chrono::milliseconds pingEvery{0};
  std::chrono::milliseconds pongWait{2000};
  int refuseCount = 0;
  int refuseStatus = 415;
  std::string refuseMessage = "DEVICE_BLOCKED";
  std::vector<std::string> refusals;
  size_t droppedForPong = 0;
  std::vector<RecordedRequest> pageRequests;
  std::vector<RecordedRequest> handshakes;
  std::vector<ReceivedFrame> frames;
  size_t clientCount = 0;

  // Server thread only.
  std::vector<std::shared_ptr<PushClient>> clients;
  std::vector<std::shared_ptr<PushClient>> accepting;  // handshakes answered, not yet done

  std::thread thread;

  void noteChange() {
    {
      std::lock_guard lock(mutex);
      ++version;
    }
    changed.notify_all();
  }

  // Whether the request carries the session cookie the site holds valid now.
  bool signedIn(const http::request<http::string_body>& request) {
    std::lock_guard lock(mutex);
    return carriesCookie(std::string(request[http::field::cookie]), "sessionid", sessionId);
  }

  // The site's pages as a signed-in viewer sees them: the account's name at the top.
  std::string withAccount(std::string body) {
    std::string name;
    {
      std::lock_guard lock(mutex);
      name = accountName;
    }
    const std::string block = "<div class=\"account\"><span data-e2e=\"account-name\">" + htmlText(name) + "</span></div>";
    const size_t at = body.find("<body>");
    if (at == std::string::npos) return block + body;
    return body.insert(at + 6, block);
  }

  std::string queryValue(const std::string& target, const std::string& name) {
    const size_t query = target.find('?');
    if (query == std::string::npos) return "";
    size_t start = query + 1;
    while (start <= target.size()) {
      size_t end = target.find('&', start);
      if (end == std::string::npos) end = target.size();
      const std::string pair = target.substr(start, end - start);
      if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
      start = end + 1;
    }
    return "";
  }

  // The sign-in page a person scans with the phone app: a code (here a ticket) that the page
  // polls the site about until the scan is confirmed; then the site sets the session cookie on
  // that answer and the page goes to the home page, signed in.
  std::string signInPage() {
    std::string ticket;
    {
      std::lock_guard lock(mutex);
      ticket = "ticket-" + std::to_string(++lastTicket);
      waitingTickets.insert(ticket);
    }
    noteChange();
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录</title></head><body>"
           "<div id=\"qrcode\" data-ticket=\"" + ticket + "\">扫码登录</div><p id=\"status\">请使用抖音扫码</p>"
           "<script>(function poll() {"
           "fetch('/passport/qrcode/check?token=" + ticket + "', {credentials: 'same-origin'})"
           ".then(function (r) { return r.json(); }).then(function (answer) {"
           "if (answer.status === 'confirmed') { location.href = '/'; return; }"
           "if (answer.status === 'expired') { document.getElementById('status').textContent = '二维码已失效'; return; }"
           "setTimeout(poll, 300); }, function () { setTimeout(poll, 300); }); })();</script>"
           "</body></html>";
  }

  // The verification page a room page becomes while the site wants a person: a button that
  // completes it, and a poll that notices a completion from elsewhere; either way the page
  // loads again and is the room page.
  static std::string interactiveVerificationPage() {
    std::string page = FakeLive::verificationPage();
    page.insert(page.find("</body>"),
                "<button id=\"verify\">完成验证</button>"
                "<script>document.getElementById('verify').addEventListener('click', function () {"
                "fetch('/captcha/verify', {method: 'POST'}).then(function () { location.reload(); }); });"
                "(function poll() { fetch('/captcha/state').then(function (r) { return r.json(); })"
                ".then(function (state) { if (state.verified) location.reload(); else setTimeout(poll, 300); },"
                " function () { setTimeout(poll, 300); }); })();</script>");
    return page;
  }

  // The site's own calls from the sign-in and verification pages; nullopt for other paths.
  std::optional<http::response<http::string_body>> siteCall(const http::request<http::string_body>& request,
                                                            const std::string& path) {
    http::response<http::string_body> response(http::status::ok, request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::cache_control, "no-store");
    if (path == "/login" && request.method() == http::verb::get) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = signInPage();
    } else if (path == "/passport/qrcode/check" && request.method() == http::verb::get) {
      const std::string ticket = queryValue(std::string(request.target()), "token");
      std::string status = "expired";
      std::string cookie;
      {
        std::lock_guard lock(mutex);
        if (scannedTickets.erase(ticket) > 0) {
          status = "confirmed";
          cookie = "sessionid=" + sessionId + "; Path=/; Max-Age=86400; HttpOnly; Secure";
        } else if (waitingTickets.count(ticket) > 0) {
          status = "new";
        }
      }
      response.set(http::field::content_type, "application/json");
      if (!cookie.empty()) response.insert(http::field::set_cookie, cookie);
      response.body() = nlohmann::json{{"status", status}}.dump();
    } else if (path == "/captcha/verify" && request.method() == http::verb::post) {
      completeVerification();
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"verified":true})";
    } else if (path == "/captcha/state" && request.method() == http::verb::get) {
      bool pending;
      {
        std::lock_guard lock(mutex);
        pending = verificationPending;
      }
      response.set(http::field::content_type, "application/json");
      response.body() = nlohmann::json{{"verified", !pending}}.dump();
    } else {
      return std::nullopt;
    }
    response.prepare_payload();
    return response;
  }

  size_t scan() {
    size_t scanned;
    {
      std::lock_guard lock(mutex);
      scanned = waitingTickets.size();
      scannedTickets.insert(waitingTickets.begin(), waitingTickets.end());
      waitingTickets.clear();
    }
    noteChange();
    return scanned;
  }

  void expireSession() {
    {
      std::lock_guard lock(mutex);
      sessionId = randomSessionId();
    }
    noteChange();
  }

  void completeVerification() {
    {
      std::lock_guard lock(mutex);
      verificationPending = false;
    }
    noteChange();
  }

  template <typename Work>
  auto onServerThread(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (!ec) serveConnection(std::move(socket));
      accept();
    });
  }

  // One TLS connection: HTTP requests until it closes, or the push WebSocket after an upgrade.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& owner, tcp::socket socket) : fake(owner), stream(std::move(socket), owner.tls) {}
    Impl& fake;
    TlsStream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;

    void start() {
      stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](const error_code& ec, size_t) {
        if (!ec) self->handle();
      });
    }
    void handle() {
      std::string target(request.target());
      std::string path = target.substr(0, target.find('?'));
      if (websocket::is_upgrade(request) && path == kPushPath) {
        fake.upgrade(std::move(stream), std::move(request));
        return;
      }
      auto response = std::make_shared<http::response<http::string_body>>(fake.respond(request, path));
      http::async_write(stream, *response, [self = shared_from_this(), response](const error_code& ec, size_t) {
        if (ec) return;
        if (response->need_eof()) {
          error_code ignored;
          beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->read();
      });
    }
  };

  void serveConnection(tcp::socket socket) { std::make_shared<Session>(*this, std::move(socket))->start(); }

  static RecordedRequest record(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return recorded;
  }

  void upgrade(TlsStream stream, http::request<http::string_body> request) {
    int status;
    std::string refusal;
    int refusalStatus = 415;
    std::string refusalMessage = "DEVICE_BLOCKED";
    {
      std::lock_guard lock(mutex);
      handshakes.push_back(record(request));
      status = handshakeStatus;
      if (refuseCount > 0) {
        --refuseCount;
        refusal = "refused on request";
        refusalStatus = refuseStatus;
        refusalMessage = refuseMessage;
      } else if (wire == FakeWire::Current && status == 101) {
        refusal = checkCurrentHandshake(request, internalId);
      }
      if (!refusal.empty()) refusals.push_back(refusal);
    }
    noteChange();
    if (!refusal.empty()) {
      // The service's way: no upgrade, HTTP 200, and its reason in two headers.
      auto session = std::make_shared<TlsStream>(std::move(stream));
      auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
      response->set("handshake-status", std::to_string(refusalStatus));
      response->set("handshake-msg", refusalMessage);
      response->set(http::field::content_type, "text/plain");
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(*session, *response, [session, response](const error_code&, size_t) {
        error_code ignored;
        beast::get_lowest_layer(*session).socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
      return;
    }
    if (status != 101) {
      auto session = std::make_shared<TlsStream>(std::move(stream));
      auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                          request.version());
      response->set(http::field::content_type, "text/plain");
      response->body() = "no upgrade here";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(*session, *response, [session, response](const error_code&, size_t) {
        error_code ignored;
        beast::get_lowest_layer(*session).socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
      return;
    }
    auto client = std::make_shared<PushClient>(std::move(stream));
    client->signedIn = signedIn(request);
    // A frame pushed while the answer is on its way waits for it, as the service's would: the
    // client has its answer a moment before this side's accept is done.
    accepting.push_back(client);
    client->ws.async_accept(request, [this, client](const error_code& ec) {
      accepting.erase(std::remove(accepting.begin(), accepting.end(), client), accepting.end());
      if (ec) return;
      client->accepted = true;
      if (!client->outbox.empty()) writeNext(client);
      clients.push_back(client);
      {
        std::lock_guard lock(mutex);
        ++clientCount;
      }
      noteChange();
      // The stream keeps its callback: a pointer, not an owner, or the client would own itself.
      client->ws.control_callback([raw = client.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->pongSeen = true;
      });
      readFrom(client);
      if (pingEvery.count() > 0) schedulePing(client);
    });
  }

  void schedulePing(const std::shared_ptr<PushClient>& client) {
    client->pingTimer.expires_after(pingEvery);
    client->pingTimer.async_wait([this, client](const error_code& ec) {
      if (ec || !client->open) return;
      client->pongSeen = false;
      client->ws.async_ping({}, [](const error_code&) {});
      client->pingTimer.expires_after(pongWait);
      client->pingTimer.async_wait([this, client](const error_code& ec) {
        if (ec || !client->open) return;
        if (!client->pongSeen) {
          {
            std::lock_guard lock(mutex);
            ++droppedForPong;
          }
          error_code ignored;
          beast::get_lowest_layer(client->ws).socket().close(ignored);
          drop(client);
          return;
        }
        schedulePing(client);
      });
    });
  }

  // The push query of today's web client, key by key in its order, and the headers it sends.
  // Returns why the handshake must be refused; empty when it passes.
  static std::string checkCurrentHandshake(const http::request<http::string_body>& request,
                                           const std::string& internalId) {
    static const std::vector<std::string> kKeys = {
        "app_name", "version_code", "webcast_sdk_version", "update_version_code", "compress", "device_platform",
        "cookie_enabled", "screen_width", "screen_height", "browser_language", "browser_platform", "browser_name",
        "browser_version", "browser_online", "tz_name", "cursor", "internal_ext", "host", "aid", "live_id",
        "did_rule", "endpoint", "support_wrds", "user_unique_id", "im_path", "identity", "need_persist_msg_count",
        "insert_task_id", "live_reason", "room_id", "heartbeatDuration", "signature"};
    std::string target(request.target());
    size_t question = target.find('?');
    if (question == std::string::npos) return "no query";
    std::vector<std::pair<std::string, std::string>> query;
    std::string rest = target.substr(question + 1);
    for (size_t start = 0;;) {
      size_t amp = rest.find('&', start);
      std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = pair.find('=');
      query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    if (query.size() != kKeys.size()) return "query has " + std::to_string(query.size()) + " keys";
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (query[i].first != kKeys[i]) return "key " + std::to_string(i + 1) + " is " + query[i].first;
      values[query[i].first] = query[i].second;
    }
    if (values["room_id"] != internalId) return "room_id " + values["room_id"];
    const std::string stub = "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=" +
                             values["room_id"] + ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" +
                             values["user_unique_id"] + ",device_platform=web,device_type=,ac=,identity=audience";
    if (values["signature"] != expectedSignature(md5Hex(stub))) return "signature " + values["signature"];
    const std::string origin = values["host"];
    if (std::string(request[http::field::origin]) != origin) return "Origin";
    if (std::string(request[http::field::referer]).rfind(origin + "/", 0) != 0) return "Referer";
    if (std::string(request[http::field::user_agent]).find("Chrome/") == std::string::npos) return "User-Agent";
    if (!carriesCookie(std::string(request[http::field::cookie]), "ttwid", std::nullopt)) return "Cookie";
    return "";
  }

  void readFrom(const std::shared_ptr<PushClient>& client) {
    client->reading = true;
    client->ws.async_read(client->buffer, [this, client](const error_code& ec, size_t) {
      client->reading = false;
      if (ec) {
        drop(client);
        return;
      }
      bool quiet;
      {
        std::lock_guard lock(mutex);
        frames.push_back({beast::buffers_to_string(client->buffer.data()), client->ws.got_binary(),
                          std::chrono::steady_clock::now()});
        quiet = silent;
      }
      client->buffer.clear();
      noteChange();
      if (!quiet) readFrom(client);
    });
  }

  void drop(const std::shared_ptr<PushClient>& client) {
    if (!client->open) return;
    client->open = false;
    std::erase(clients, client);
    {
      std::lock_guard lock(mutex);
      --clientCount;
    }
    noteChange();
  }

  void send(const std::shared_ptr<PushClient>& client, std::string frame, bool binary) {
    client->outbox.emplace_back(std::move(frame), binary);
    if (!client->writing && client->accepted) writeNext(client);
  }

  void writeNext(const std::shared_ptr<PushClient>& client) {
    if (client->outbox.empty() || !client->open) {
      client->writing = false;
      return;
    }
    client->writing = true;
    client->ws.binary(client->outbox.front().second);
    client->ws.async_write(asio::buffer(client->outbox.front().first), [this, client](const error_code& ec, size_t) {
      client->outbox.pop_front();
      if (ec) {
        client->outbox.clear();
        client->writing = false;
        return;
      }
      writeNext(client);
    });
  }

  size_t pushNow(const std::string& frame, bool binary) {
    {
      std::lock_guard lock(mutex);
      if (silent) return 0;
    }
    std::optional<std::string> anonymous;
    for (const auto* group : {&clients, &accepting}) {
      for (const auto& client : *group) {
        if (!giftsNeedSession || client->signedIn) {
          send(client, frame, binary);
          continue;
        }
        if (!anonymous) anonymous = withoutGifts(frame);
        send(client, *anonymous, binary);
      }
    }
    return clients.size() + accepting.size();
  }

  // The frame as an anonymous viewer gets it when gifts need a session.
  static std::string withoutGifts(const std::string& frame) {
    douyin::PushFrame pushFrame;
    if (!pushFrame.ParseFromString(frame)) return frame;
    const std::string& payload = pushFrame.payload();
    const bool zipped = payload.size() >= 2 && payload[0] == '\x1f' && payload[1] == '\x8b';
    std::string plain = payload;
    if (zipped) {
      ovantra::Result<std::string> unzipped = protobuf::decompressGzip(payload);
      if (!unzipped) return frame;
      plain = std::move(unzipped).value();
    }
    douyin::Response response;
    if (!response.ParseFromString(plain)) return frame;
    douyin::Response kept = response;
    kept.clear_messageslist();
    for (const douyin::Message& message : response.messageslist()) {
      if (message.method() != "WebcastGiftMessage") *kept.add_messageslist() = message;
    }
    if (kept.messageslist_size() == response.messageslist_size()) return frame;
    pushFrame.set_payload(zipped ? gzip(kept.SerializeAsString()) : kept.SerializeAsString());
    return pushFrame.SerializeAsString();
  }

  size_t closeNow(CloseMode mode) {
    std::vector<std::shared_ptr<PushClient>> closing = clients;
    for (const auto& client : closing) {
      if (mode == CloseMode::TcpClose) {
        error_code ignored;
        beast::get_lowest_layer(client->ws).socket().close(ignored);
      } else if (mode == CloseMode::MidFrame) {
        // A binary frame header announcing 256 bytes, and 7 of them.
        static const std::string partial("\x82\x7e\x01\x00partial", 11);
        asio::async_write(client->ws.next_layer(), asio::buffer(partial), [client](const error_code&, size_t) {
          error_code ignored;
          beast::get_lowest_layer(client->ws).socket().close(ignored);
        });
      } else {
        client->ws.async_close(websocket::close_code::normal, [client](const error_code&) {});
      }
      drop(client);
    }
    return closing.size();
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& request,
                                            const std::string& path) {
    http::response<http::string_body> response(http::status::ok, request.version());
    response.keep_alive(request.keep_alive());
    if (path.rfind("/_fake/", 0) == 0) {
      control(request, path, response);
      response.prepare_payload();
      return response;
    }
    // What a browser asks for by itself is no page load.
    if (path == "/favicon.ico") {
      response.result(http::status::not_found);
      response.prepare_payload();
      return response;
    }
    if (auto answered = siteCall(request, path)) return std::move(*answered);
    const bool viewerSignedIn = signedIn(request);
    std::optional<PageReply> reply;
    {
      std::lock_guard lock(mutex);
      pageRequests.push_back(record(request));
      auto configured = pages.find(path);
      if (configured != pages.end()) {
        reply = configured->second;
      } else if (isRoomPath(path) && verificationPending) {
        reply = PageReply{200, interactiveVerificationPage(), {}, ""};
      } else if (isRoomPath(path)) {
        std::string body = defaultPage(internalId);
        if (wire == FakeWire::Current) {
          std::string extra = signingScript();
          if (!pageUserUniqueId.empty()) {
            extra += R"(<script>self.__pace_f.push([1,"{\"user\":{\"user_unique_id\":\")" + pageUserUniqueId +
                     R"(\"}}"])</script>)";
          }
          body.insert(body.find("</body>"), extra);
        }
        reply = PageReply{200, body, {"ttwid=" + ttwid + "; Path=/; Max-Age=31536000; HttpOnly"}, ""};
      } else if (path == "/" && wire == FakeWire::Current) {
        reply = PageReply{200, "<!DOCTYPE html><title>live</title>",
                          {"ttwid=" + ttwid + "; Path=/; Max-Age=31536000; HttpOnly"}, ""};
      }
    }
    noteChange();
    if (!reply) {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain");
      response.body() = "no such room";
    } else {
      response.result(static_cast<http::status>(reply->status));
      response.set(http::field::content_type, "text/html; charset=utf-8");
      for (const std::string& cookie : reply->setCookies) response.insert(http::field::set_cookie, cookie);
      // As the site does with a session it ended: the stale cookie is cleared.
      if (!viewerSignedIn && carriesCookie(std::string(request[http::field::cookie]), "sessionid", std::nullopt)) {
        response.insert(http::field::set_cookie, "sessionid=; Path=/; Max-Age=0; HttpOnly; Secure");
      }
      if (!reply->location.empty()) response.set(http::field::location, reply->location);
      response.body() = viewerSignedIn && reply->status == 200 ? withAccount(reply->body) : reply->body;
    }
    response.prepare_payload();
    return response;
  }

  void control(const http::request<http::string_body>& request, const std::string& path,
               http::response<http::string_body>& response) {
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    if (path == "/_fake/session" && request.method() == http::verb::get) {
      // What the site's sign-in leaves in a browser: a session cookie its scripts cannot read.
      std::string current;
      {
        std::lock_guard lock(mutex);
        current = sessionId;
      }
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.insert(http::field::set_cookie, "sessionid=" + current + "; Path=/; Max-Age=86400; HttpOnly; Secure");
      response.body() = "<!DOCTYPE html><title>signed in</title><p>signed in</p>";
      return;
    }
    if (request.method() == http::verb::post && path == "/_fake/scan") {
      response.body() = std::to_string(scan());
      return;
    }
    if (request.method() == http::verb::post && path == "/_fake/expire") {
      expireSession();
      response.body() = "true";
      return;
    }
    if (request.method() == http::verb::post && path == "/_fake/require-verification") {
      {
        std::lock_guard lock(mutex);
        verificationPending = true;
      }
      noteChange();
      response.body() = "true";
      return;
    }
    if (request.method() == http::verb::post && path == "/_fake/verify") {
      completeVerification();
      response.body() = "true";
      return;
    }
    if (path == "/_fake/state" && request.method() == http::verb::get) {
      nlohmann::ordered_json state;
      std::lock_guard lock(mutex);
      state["pushClients"] = clientCount;
      state["handshakes"] = nlohmann::ordered_json::array();
      for (const RecordedRequest& handshake : handshakes) {
        nlohmann::ordered_json headers = nlohmann::ordered_json::object();
        for (const auto& [name, value] : handshake.headers) headers[name] = value;
        state["handshakes"].push_back({{"target", handshake.target}, {"headers", headers}});
      }
      state["pageRequests"] = pageRequests.size();
      state["refusals"] = refusals;
      state["signInsWaiting"] = waitingTickets.size();
      state["verificationPending"] = verificationPending;
      // The fake's own secret, for tests that look for it where it must not be.
      state["sessionId"] = sessionId;
      response.body() = state.dump();
      return;
    }
    if (request.method() != http::verb::post || (path != "/_fake/push" && path != "/_fake/close")) {
      response.result(http::status::not_found);
      response.body() = R"({"error":"unknown control call"})";
      return;
    }
    nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
    if (path == "/_fake/close") {
      CloseMode mode = CloseMode::TcpClose;
      if (body.is_object() && body.value("mode", std::string("tcp")) == "close-frame") mode = CloseMode::CloseFrame;
      if (body.is_object() && body.value("mode", std::string("tcp")) == "mid-frame") mode = CloseMode::MidFrame;
      response.body() = std::to_string(closeNow(mode));
      return;
    }
    if (!body.is_object() || !body.contains("method") || !body["method"].is_string()) {
      response.result(http::status::bad_request);
      response.body() = R"({"error":"expected a JSON object with a string \"method\""})";
      return;
    }
    try {
      response.body() = std::to_string(pushNow(frameFromJson(body), true));
    } catch (const nlohmann::json::exception& e) {
      response.result(http::status::bad_request);
      response.body() = nlohmann::json{{"error", e.what()}}.dump();
    }
  }

  static std::string frameFromJson(const nlohmann::json& body) {
    std::string method = body["method"].get<std::string>();
    Viewer viewer;
    if (body.contains("nickName")) viewer.nickName = body["nickName"].get<std::string>();
    viewer.userId = body.value("userId", uint64_t{0});
    std::string payload;
    if (method == "WebcastChatMessage") {
      payload = chatRecord(viewer, body.value("content", std::string()));
    } else if (method == "WebcastGiftMessage") {
      GiftFields gift;
      if (body.contains("giftName")) gift.giftName = body["giftName"].get<std::string>();
      gift.giftId = body.value("giftId", uint64_t{0});
      gift.comboCount = body.value("comboCount", uint64_t{0});
      gift.groupId = body.value("groupId", uint64_t{0});
      // true/false or a number, as the service's own field is a number
      if (body.contains("repeatEnd")) {
        const auto& end = body["repeatEnd"];
        gift.repeatEnd = end.is_boolean() ? (end.get<bool>() ? 1 : 0) : end.get<uint32_t>();
      }
      payload = giftRecord(viewer, gift);
    } else if (method == "WebcastLikeMessage") {
      payload = likeRecord(viewer, body.value("count", uint64_t{0}), body.value("total", uint64_t{0}));
    } else if (method == "WebcastMemberMessage") {
      payload = memberRecord(viewer);
    }
    return buildPushFrame({{method, payload, body.value("msgId", uint64_t{0})}}, body.value("needAck", false),
                          body.value("logId", uint64_t{0}),
                          body.value("internalExt", std::string()));
  }
};

FakeLive::FakeLive(FakeLiveOptions options) : impl(std::make_unique<Impl>()) {
  Impl& fake = *impl;
  fake.wire = options.wire;
  fake.pageUserUniqueId = options.pageUserUniqueId;
  fake.pingEvery = options.pingEvery;
  fake.pongWait = options.pongWait;
  fake.internalId = options.internalId;
  fake.ttwid = options.ttwid;
  fake.giftsNeedSession = options.giftsNeedSession;
  fake.accountName = options.accountName;
  fake.verificationPending = options.verificationFirst;
  std::string keyFile = options.keyFile;
  fake.certFile = options.certFile;
  if (fake.certFile.empty()) {
    const TestCertificate& shared = sharedTestCertificate();
    fake.certFile = shared.certFile;
    keyFile = shared.keyFile;
  }
  fake.tls.use_certificate_chain_file(fake.certFile);
  fake.tls.use_private_key_file(keyFile, asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  fake.acceptor.open(endpoint.protocol());
  fake.acceptor.set_option(asio::socket_base::reuse_address(true));
  fake.acceptor.bind(endpoint);
  fake.acceptor.listen();
  fake.port = fake.acceptor.local_endpoint().port();
  fake.accept();
  fake.thread = std::thread([&fake] {
    for (;;) {
      try {
        fake.io.run();
        return;
      } catch (const std::exception&) {
        // A broken request must not take the whole fake down; carry on serving.
      }
    }
  });
}

FakeLive::~FakeLive() {
  Impl& fake = *impl;
  asio::post(fake.io, [&fake] {
    error_code ignored;
    fake.acceptor.close(ignored);
    for (const auto& client : fake.clients) beast::get_lowest_layer(client->ws).socket().close(ignored);
    fake.clients.clear();
    fake.io.stop();
  });
  fake.thread.join();
}

unsigned short FakeLive::port() const { return impl->port; }
std::string FakeLive::origin() const { return "https://" + pushHost(); }
std::string FakeLive::pushHost() const { return "127.0.0.1:" + std::to_string(impl->port); }
std::string FakeLive::caFile() const { return impl->certFile; }

std::string FakeLive::notLivePage() {
  return "<!DOCTYPE html><html><head><title>抖音直播</title></head><body><div class=\"room-end\">直播已结束</div>"
         "<script>self.__pace_f.push([1,\"{\\\"room\\\":{\\\"status\\\":4}}\"])</script></body></html>";
}

std::string FakeLive::verificationPage() {
  return "<!DOCTYPE html><html><head><title>验证码中间页</title></head><body><div id=\"captcha_container\"></div>"
         "</body></html>";
}

std::string FakeLive::sessionId() const {
  std::lock_guard lock(impl->mutex);
  return impl->sessionId;
}

size_t FakeLive::scan() { return impl->scan(); }
void FakeLive::expireSession() { impl->expireSession(); }
void FakeLive::completeVerification() { impl->completeVerification(); }

void FakeLive::requireVerification() {
  {
    std::lock_guard lock(impl->mutex);
    impl->verificationPending = true;
  }
  impl->noteChange();
}

bool FakeLive::verificationPending() const {
  std::lock_guard lock(impl->mutex);
  return impl->verificationPending;
}

std::string FakeLive::defaultPage(const std::string& internalId) {
  // The room data travels as an escaped JSON string inside a script, as on the live site.
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>live room</title></head><body>)"
         R"(<div id="root"></div><script>self.__pace_f.push([1,"{\"state\":{\"roomStore\":{\"roomInfo\":)"
         R"({\"roomId\":\")" +
         internalId + R"(\",\"title\":\"fake room\"}}}}"])</script></body></html>)";
}

std::string FakeLive::signingScript() {
  return R"(<script>(function () {
  function sign(text) {
    var hash = 0xcbf29ce484222325n;
    for (var i = 0; i < text.length; i++) {
      hash ^= BigInt(text.charCodeAt(i));
      hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
    }
    return hash.toString(16).padStart(16, "0");
  }
  window.byted_acrawler = {
    frontierSign: function (headers) { return { "X-Bogus": sign(String(headers["X-MS-STUB"])) }; }
  };
})();</script>)";
}

std::string FakeLive::expectedSignature(const std::string& stubMd5) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : stubMd5) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) text[i] = kHex[hash & 0xf];
  return text;
}

void FakeLive::refuseHandshakes(int count, int status, const std::string& message) {
  std::lock_guard lock(impl->mutex);
  impl->refuseCount = count;
  impl->refuseStatus = status;
  impl->refuseMessage = message;
}

std::vector<std::string> FakeLive::refusals() const {
  std::lock_guard lock(impl->mutex);
  return impl->refusals;
}

size_t FakeLive::droppedForPong() const {
  std::lock_guard lock(impl->mutex);
  return impl->droppedForPong;
}

void FakeLive::setInternalId(const std::string& internalId) {
  std::lock_guard lock(impl->mutex);
  impl->internalId = internalId;
}

void FakeLive::setTtwid(const std::string& ttwid) {
  std::lock_guard lock(impl->mutex);
  impl->ttwid = ttwid;
}

void FakeLive::setPage(const std::string& path, PageReply reply) {
  std::lock_guard lock(impl->mutex);
  impl->pages[path] = std::move(reply);
}

void FakeLive::setHandshakeStatus(int status) {
  std::lock_guard lock(impl->mutex);
  impl->handshakeStatus = status;
}

void FakeLive::setSilent(bool silent) {
  impl->onServerThread([this, silent] {
    {
      std::lock_guard lock(impl->mutex);
      impl->silent = silent;
    }
    if (!silent) {
      for (const auto& client : impl->clients) {
        if (!client->reading) impl->readFrom(client);
      }
    }
    return 0;
  });
}

std::vector<RecordedRequest> FakeLive::pageRequests() const {
  std::lock_guard lock(impl->mutex);
  return impl->pageRequests;
}

std::vector<RecordedRequest> FakeLive::handshakes() const {
  std::lock_guard lock(impl->mutex);
  return impl->handshakes;
}

size_t FakeLive::pushClientCount() const {
  std::lock_guard lock(impl->mutex);
  return impl->clientCount;
}

std::vector<ReceivedFrame> FakeLive::receivedFrames() const {
  std::lock_guard lock(impl->mutex);
  return impl->frames;
}

size_t FakeLive::push(const std::string& frame, bool binary) {
  return impl->onServerThread([this, &frame, binary] { return impl->pushNow(frame, binary); });
}

size_t FakeLive::closePushClients(CloseMode mode) {
  return impl->onServerThread([this, mode] { return impl->closeNow(mode); });
}

bool FakeLive::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(impl->mutex);
      seen = impl->version;
    }
    if (condition()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl->mutex);
    impl->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                             [&] { return impl->version != seen; });
  }
}

}  // namespace ovantra::testing
