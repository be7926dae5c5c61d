#include "fake_speech.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/speech_protocol.hpp"

namespace ovantra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
constexpr std::string_view kVoiceListPath = "/consumer/speech/synthesize/readaloud/voices/list";
constexpr std::string_view kOrigin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
const std::set<std::string> kAcceptedFormats = {"audio-24khz-48kbitrate-mono-mp3", "audio-24khz-96kbitrate-mono-mp3",
                                                "webm-24khz-16bit-mono-opus"};

bool isHex(std::string_view text, size_t length, bool upper) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query's keys and values, decoded; a key given twice is named in `repeated`.
std::map<std::string, std::string> parseQuery(std::string_view target, std::vector<std::string>& repeated) {
  std::map<std::string, std::string> query;
  size_t question = target.find('?');
  std::string_view rest = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (!query.emplace(key, value).second) repeated.push_back(key);
  }
  return query;
}

// Header lines of a client message, in order, exactly as sent.
struct ClientMessage {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // had the blank line that ends the headers
};

ClientMessage parseClientMessage(std::string_view text, std::vector<std::string>& problems) {
  ClientMessage message;
  size_t end = text.find("\r\n\r\n");
  message.complete = end != std::string_view::npos;
  std::string_view block = text.substr(0, end);
  if (message.complete) message.body = std::string(text.substr(end + 4));
  while (!block.empty()) {
    size_t lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    block = lineEnd == std::string_view::npos ? std::string_view{} : block.substr(lineEnd + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      problems.push_back("header line without a colon: " + std::string(line));
      continue;
    }
    std::string value(line.substr(colon + 1));
    if (!value.empty() && value.front() == ' ') problems.push_back("space after the colon in: " + std::string(line));
    message.headers.emplace_back(std::string(line.substr(0, colon)), value);
  }
  return message;
}

std::string headerValue(const ClientMessage& message, std::string_view name) {
  for (const auto& [key, value] : message.headers)
    if (key == name) return value;
  return {};
}

void expectHeaderOrder(const ClientMessage& message, const std::vector<std::string>& names, std::string_view what,
                       std::vector<std::string>& problems) {
  std::vector<std::string> got;
  for (const auto& header : message.headers) got.push_back(header.first);
  if (got != names) {
    std::string list;
    for (const auto& name : got) list += (list.empty() ? "" : ",") + name;
    problems.push_back(std::string(what) + ": headers are [" + list + "]");
  }
}

std::string textFrame(const std::string& requestId, std::string_view path, std::string_view body) {
  return "X-RequestId:" + requestId + "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + std::string(path) +
         "\r\n\r\n" + std::string(body);
}

std::string binaryFrame(const std::string& headers, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>((headers.size() >> 8) & 0xFF);
  frame += static_cast<char>(headers.size() & 0xFF);
  frame += headers;
  frame += payload;
  return frame;
}

}  // namespace

class Session;

// Everything the service shares between its thread and the test's threads.
struct FakeSpeechService::State {
  FakeSpeechOptions options;
  std::string caFile;
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  std::atomic<FakeSpeechOptions::Mode> mode{FakeSpeechOptions::Mode::Normal};

  // Only touched on the service's thread.
  bool stopping = false;
  std::vector<std::weak_ptr<Session>> sessions;

  mutable std::mutex mutex;  // guards what follows
  std::vector<std::string> ssml;
  std::vector<std::string> formats;
  std::vector<std::string> problems;
  std::vector<std::string> refusals;
  int connections = 0;
  int upgrades = 0;
  int turnsEnded = 0;
  std::string lastHandshake;
  std::vector<std::string> serverNames;
  std::vector<FakeSpeechConnection> connectionLog;
  bool voiceListFails = false;
  std::vector<std::string> voiceListTargets;

  double now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + options.clockOffsetSeconds;
  }

  void problem(const std::string& text) {
    std::fprintf(stderr, "fake-speech: problem: %s\n", text.c_str());
    std::lock_guard lock(mutex);
    problems.push_back(text);
  }

  void accept();
};

namespace {

struct Step {
  enum class Kind { Text, Binary, Pause, Close, Drop } kind;
  std::string data;
};

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, FakeSpeechService::State& service)
      : service(service), ws(std::move(socket), *service.tls), timer(ws.get_executor()) {}

  void start() {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    ws.next_layer().async_handshake(ssl::stream_base::server,
                                    [self = shared_from_this()](const error_code& ec) { self->onTls(ec); });
  }

  // Ends whatever the session is waiting for; its handlers then see an error and stop.
  void abort() {
    timer.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

 private:
  bool stopped(const error_code& ec) const { return ec || service.stopping; }

  void onTls(const error_code& ec) {
    if (stopped(ec)) return;
    {
      const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(service.mutex);
      service.serverNames.emplace_back(name ? name : "");
    }
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](const error_code& e, size_t) { self->onRequest(e); });
  }

  void onRequest(const error_code& ec) {
    if (stopped(ec)) return;
    std::ostringstream raw;
    raw << request.base();
    {
      std::lock_guard lock(service.mutex);
      service.lastHandshake = raw.str();
    }
    std::string_view target = request.target();
    if (target.substr(0, target.find('?')) == kVoiceListPath) return answerVoiceList();
    if (service.mode.load() == FakeSpeechService::Mode::Forbidden) {
      std::lock_guard lock(service.mutex);
      service.refusals.push_back("the service refuses every client");
    }
    if (service.mode.load() == FakeSpeechService::Mode::Forbidden) return refuse(http::status::forbidden);
    http::status status = checkHandshake();
    if (status != http::status::switching_protocols) return refuse(status);
    {
      std::lock_guard lock(service.mutex);
      ++service.upgrades;
      logIndex = service.connectionLog.size();
      FakeSpeechConnection connection;
      connection.version = version;
      connection.upgradedAt = std::chrono::steady_clock::now();
      service.connectionLog.push_back(std::move(connection));
    }
    beast::get_lowest_layer(ws).expires_never();
    ws.async_accept(request, [self = shared_from_this()](const error_code& e) { self->readConfig(e); });
  }

  // What a real client must send with its upgrade request. Returns 101 when it may go on.
  http::status checkHandshake() {
    std::vector<std::string> problems;
    std::vector<std::string> refusals;
    std::string_view target = request.target();
    size_t question = target.find('?');
    if (target.substr(0, question) != kPath) {
      problems.push_back("wrong path: " + std::string(target.substr(0, question)));
    }
    std::vector<std::string> repeated;
    std::map<std::string, std::string> query = parseQuery(target, repeated);
    for (const auto& key : repeated) problems.push_back("query key twice: " + key);
    for (const char* key : {"TrustedClientToken", "ConnectionId", "Sec-MS-GEC", "Sec-MS-GEC-Version"})
      if (!query.count(key)) problems.push_back(std::string("query key missing: ") + key);
    if (query.size() != 4) problems.push_back("query keys other than the four expected: " + std::string(target));

    if (query["TrustedClientToken"] != service.options.clientToken)
      refusals.push_back("wrong TrustedClientToken: " + query["TrustedClientToken"]);
    if (!isHex(query["ConnectionId"], 32, false))
      problems.push_back("ConnectionId is not 32 lowercase hex digits: " + query["ConnectionId"]);
    version = query["Sec-MS-GEC-Version"];
    using Tokens = FakeSpeechOptions::Tokens;
    const Tokens tokens = service.options.tokens;
    const bool v1 = version.rfind("1-", 0) == 0;
    const bool v2 = version.rfind("2-", 0) == 0;
    if (v1 && tokens == Tokens::V2Only) refusals.push_back("Sec-MS-GEC-Version is not of scheme 2: " + version);
    if (v2 && tokens == Tokens::V1Only) refusals.push_back("Sec-MS-GEC-Version is not of scheme 1: " + version);
    if (!v1 && !v2) refusals.push_back("Sec-MS-GEC-Version of no known scheme: " + version);
    // The service is said to accept the neighbouring window too; so do we.
    bool tokenFits = false;
    const double now = service.now();
    for (double shift : {-300.0, 0.0, 300.0}) {
      const std::string expected = v1 ? tts::secMsGecV1(now + shift, service.options.clientToken)
                                      : tts::secMsGecV2(now + shift, service.options.clientToken);
      if (query["Sec-MS-GEC"] == expected) tokenFits = true;
    }
    if (!tokenFits) refusals.push_back("Sec-MS-GEC does not fit the service's clock: " + query["Sec-MS-GEC"]);
    if (request[http::field::origin] != kOrigin)
      refusals.push_back("wrong Origin: " + std::string(request[http::field::origin]));

    // The user agent's Edge major version has to match the one in Sec-MS-GEC-Version.
    std::string_view agent = request[http::field::user_agent];
    size_t dot = version.find('.');
    if (version.size() > 2 && dot != std::string::npos) {
      std::string edge = "Edg/" + version.substr(2, dot - 2) + ".";
      if (agent.find(edge) == std::string_view::npos || agent.rfind("Mozilla/5.0 ", 0) != 0)
        problems.push_back("User-Agent does not match version " + version + ": " + std::string(agent));
    }
    if (request.count(http::field::sec_websocket_version) != 1 || request[http::field::sec_websocket_version] != "13")
      problems.push_back("Sec-WebSocket-Version missing, repeated or not 13");
    if (request.count(http::field::sec_websocket_extensions) != 0)
      problems.push_back("extensions offered: " + std::string(request[http::field::sec_websocket_extensions]));
    if (request.count(http::field::sec_websocket_protocol) != 0)
      problems.push_back("subprotocol asked for: " + std::string(request[http::field::sec_websocket_protocol]));
    std::string host = "127.0.0.1:" + std::to_string(service.port);
    if (request[http::field::host] != host) problems.push_back("Host is " + std::string(request[http::field::host]));
    for (auto field : {http::field::pragma, http::field::cache_control, http::field::accept_language,
                       http::field::accept_encoding}) {
      if (request.count(field) != 1) problems.push_back("header missing or repeated: " + std::string(to_string(field)));
    }
    if (request.count(http::field::cookie) != 0) {
      std::string_view cookie = request[http::field::cookie];
      if (cookie.size() != 38 || cookie.substr(0, 5) != "muid=" || !isHex(cookie.substr(5, 32), 32, true) ||
          cookie.back() != ';')
        problems.push_back("Cookie is not muid=<32 uppercase hex>;: " + std::string(cookie));
    }
    if (!websocket::is_upgrade(request)) problems.push_back("not a WebSocket upgrade");

    for (const auto& text : problems) service.problem(text);
    {
      std::lock_guard lock(service.mutex);
      service.refusals.insert(service.refusals.end(), refusals.begin(), refusals.end());
    }
    if (!refusals.empty()) return http::status::forbidden;
    if (!problems.empty()) return http::status::bad_request;
    return http::status::switching_protocols;
  }

  // GET of the voice list: the client token and a Sec-MS-GEC for the service's clock, like the
  // upgrade; then the list, or 500 when told to fail.
  void answerVoiceList() {
    bool failing = false;
    {
      std::lock_guard lock(service.mutex);
      service.voiceListTargets.emplace_back(request.target());
      failing = service.voiceListFails;
    }
    std::vector<std::string> problems;
    std::vector<std::string> refusals;
    std::vector<std::string> repeated;
    std::map<std::string, std::string> query = parseQuery(request.target(), repeated);
    for (const auto& key : repeated) problems.push_back("voice list: query key twice: " + key);
    if (request.method() != http::verb::get) problems.push_back("voice list: not a GET");
    if (query["trustedclienttoken"] != service.options.clientToken)
      refusals.push_back("voice list: wrong trustedclienttoken: " + query["trustedclienttoken"]);
    const std::string version = query["Sec-MS-GEC-Version"];
    const bool v1 = version.rfind("1-", 0) == 0;
    if (!v1 && version.rfind("2-", 0) != 0) refusals.push_back("voice list: Sec-MS-GEC-Version of no known scheme");
    bool tokenFits = false;
    const double now = service.now();
    for (double shift : {-300.0, 0.0, 300.0}) {
      const std::string expected = v1 ? tts::secMsGecV1(now + shift, service.options.clientToken)
                                      : tts::secMsGecV2(now + shift, service.options.clientToken);
      if (query["Sec-MS-GEC"] == expected) tokenFits = true;
    }
    if (!tokenFits) refusals.push_back("voice list: Sec-MS-GEC missing or not for the service's clock");
    std::string_view agent = request[http::field::user_agent];
    if (agent.rfind("Mozilla/5.0 ", 0) != 0) problems.push_back("voice list: User-Agent " + std::string(agent));
    for (const auto& text : problems) service.problem(text);
    {
      std::lock_guard lock(service.mutex);
      service.refusals.insert(service.refusals.end(), refusals.begin(), refusals.end());
    }
    if (!refusals.empty()) return refuse(http::status::forbidden);
    if (!problems.empty()) return refuse(http::status::bad_request);
    if (failing) return refuse(http::status::internal_server_error);
    auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
    response->set(http::field::date, tts::httpDate(static_cast<std::time_t>(service.now())));
    response->set(http::field::content_type, "application/json; charset=utf-8");
    response->keep_alive(false);
    response->body() = fakeVoiceListJson();
    response->prepare_payload();
    http::async_write(ws.next_layer(), *response, [self = shared_from_this(), response](const error_code&, size_t) {
      error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void refuse(http::status status) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::date, tts::httpDate(static_cast<std::time_t>(service.now())));
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = "refused\n";
    response->prepare_payload();
    http::async_write(ws.next_layer(), *response, [self = shared_from_this(), response](const error_code&, size_t) {
      error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void readConfig(const error_code& ec) {
    if (stopped(ec)) return;
    ws.async_read(buffer, [self = shared_from_this()](const error_code& e, size_t) { self->onConfig(e); });
  }

  void onConfig(const error_code& ec) {
    if (stopped(ec)) return;
    std::vector<std::string> problems;
    if (!ws.got_text()) problems.push_back("speech.config: sent as a binary message");
    ClientMessage message = parseClientMessage(beast::buffers_to_string(buffer.data()), problems);
    buffer.consume(buffer.size());
    expectHeaderOrder(message, {"X-Timestamp", "Content-Type", "Path"}, "speech.config", problems);
    if (!message.complete) problems.push_back("speech.config: no blank line after the headers");
    if (headerValue(message, "Path") != "speech.config")
      problems.push_back("first message is not speech.config but " + headerValue(message, "Path"));
    if (headerValue(message, "Content-Type") != "application/json; charset=utf-8")
      problems.push_back("speech.config: Content-Type " + headerValue(message, "Content-Type"));
    if (!endsWith(headerValue(message, "X-Timestamp"), " GMT+0000 (Coordinated Universal Time)"))
      problems.push_back("speech.config: X-Timestamp " + headerValue(message, "X-Timestamp"));
    nlohmann::json body = nlohmann::json::parse(message.body, nullptr, false);
    std::string format;
    if (body.is_discarded()) {
      problems.push_back("speech.config: body is not JSON: " + message.body);
    } else {
      const nlohmann::json* node = &body;
      for (const char* key : {"context", "synthesis", "audio", "outputFormat"}) {
        if (node && node->is_object() && node->contains(key)) {
          node = &(*node)[key];
        } else {
          node = nullptr;
        }
      }
      if (node && node->is_string()) format = node->get<std::string>();
    }
    if (!kAcceptedFormats.count(format)) problems.push_back("speech.config: output format not accepted: " + format);
    {
      std::lock_guard lock(service.mutex);
      service.formats.push_back(format);
    }
    for (const auto& text : problems) service.problem(text);
    configFine = problems.empty();
    ws.async_read(buffer, [self = shared_from_this()](const error_code& e, size_t) { self->onSsml(e); });
  }

  void onSsml(const error_code& ec) {
    if (stopped(ec)) return;
    std::vector<std::string> problems;
    if (!ws.got_text()) problems.push_back("ssml: sent as a binary message");
    ClientMessage message = parseClientMessage(beast::buffers_to_string(buffer.data()), problems);
    buffer.consume(buffer.size());
    expectHeaderOrder(message, {"X-RequestId", "Content-Type", "X-Timestamp", "Path"}, "ssml", problems);
    requestId = headerValue(message, "X-RequestId");
    if (!isHex(requestId, 32, false)) problems.push_back("ssml: X-RequestId is not 32 lowercase hex: " + requestId);
    if (headerValue(message, "Path") != "ssml")
      problems.push_back("second message is not ssml but " + headerValue(message, "Path"));
    if (headerValue(message, "Content-Type") != "application/ssml+xml")
      problems.push_back("ssml: Content-Type " + headerValue(message, "Content-Type"));
    if (!endsWith(headerValue(message, "X-Timestamp"), " GMT+0000 (Coordinated Universal Time)Z"))
      problems.push_back("ssml: X-Timestamp " + headerValue(message, "X-Timestamp"));
    checkSsml(message.body, problems);
    {
      std::lock_guard lock(service.mutex);
      service.ssml.push_back(message.body);
      service.connectionLog[logIndex].ssmlAt = std::chrono::steady_clock::now();
      service.connectionLog[logIndex].ssml = message.body;
    }
    for (const auto& text : problems) service.problem(text);
    if (requestId.empty()) requestId = tts::randomUuidHex();
    plan(configFine && problems.empty());
    next();
  }

  // The document must be one the service takes: one voice, no extension elements, no breaks,
  // and text that is character data only.
  static void checkSsml(const std::string& ssml, std::vector<std::string>& problems) {
    auto count = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = ssml.find(what); at != std::string::npos; at = ssml.find(what, at + 1)) ++n;
      return n;
    };
    if (ssml.rfind("<speak ", 0) != 0) problems.push_back("ssml: does not start with <speak");
    if (count("<voice ") != 1) problems.push_back("ssml: not exactly one voice");
    if (count("<prosody ") != 1 || count("</prosody>") != 1) problems.push_back("ssml: not exactly one prosody");
    if (count("<mstts:") != 0) problems.push_back("ssml: mstts element");
    if (count("<break") != 0) problems.push_back("ssml: break element");
    size_t open = ssml.find("<prosody ");
    size_t textStart = open == std::string::npos ? std::string::npos : ssml.find('>', open);
    size_t close = ssml.find("</prosody>");
    if (textStart == std::string::npos || close == std::string::npos || close < textStart) {
      problems.push_back("ssml: no text inside prosody");
      return;
    }
    std::string_view text = std::string_view(ssml).substr(textStart + 1, close - textStart - 1);
    if (text.find('<') != std::string_view::npos || text.find('>') != std::string_view::npos)
      problems.push_back("ssml: markup inside the text");
    for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
      bool known = false;
      for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
        if (text.substr(at, entity.size()) == entity) known = true;
      if (!known) problems.push_back("ssml: bare ampersand in the text");
    }
    for (unsigned char c : text)
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') problems.push_back("ssml: control character in the text");
    if (text.size() > 4096) problems.push_back("ssml: more than 4096 bytes of text");
  }

  // The replies of one turn, as the real service orders them.
  void plan(bool withAudio) {
    using Kind = Step::Kind;
    const auto mode = service.mode.load();
    if (mode == FakeSpeechService::Mode::Silent) return;  // no reply at all
    const std::string streamId = tts::randomUuidHex();
    steps.push_back({Kind::Text, textFrame(requestId, "turn.start",
                                           "{\"context\":{\"serviceTag\":\"" + tts::randomUuidHex() + "\"}}")});
    steps.push_back({Kind::Text, textFrame(requestId, "response",
                                           "{\"context\":{\"serviceTag\":\"fake\"},\"audio\":{\"type\":\"inline\","
                                           "\"streamId\":\"" +
                                               streamId + "\"}}")});
    if (withAudio && mode != FakeSpeechService::Mode::NoAudio) {
      const std::string& audio = service.options.audio.empty() ? speechClip() : service.options.audio;
      const size_t chunk = std::max<size_t>(1, service.options.chunkSize);
      const std::string headers = "X-RequestId:" + requestId +
                                  "\r\nContent-Type:audio/webm; codec=opus\r\nX-StreamId:" + streamId +
                                  "\r\nPath:audio\r\n";
      std::vector<Step> audioSteps;
      for (size_t at = 0; at < audio.size(); at += chunk) {
        audioSteps.push_back({Kind::Binary, binaryFrame(headers, std::string_view(audio).substr(at, chunk))});
        if (at == 0)
          audioSteps.push_back(
              {Kind::Text, textFrame(requestId, "audio.metadata",
                                     "{\"Metadata\":[{\"Type\":\"SentenceBoundary\",\"Data\":{"
                                     "\"Offset\":1000000,\"Duration\":8750000,\"text\":{\"Text\":"
                                     "\"fake\",\"Length\":4,\"BoundaryType\":\"SentenceBoundary\"}}}]}")});
      }
      if (mode == FakeSpeechService::Mode::CloseMidAudio || mode == FakeSpeechService::Mode::DropMidAudio) {
        // Cut the audio off half-way (after at least one audio message).
        audioSteps.resize(std::min(audioSteps.size(), std::max<size_t>(2, audioSteps.size() / 2)));
        steps.insert(steps.end(), audioSteps.begin(), audioSteps.end());
        steps.push_back({mode == FakeSpeechService::Mode::CloseMidAudio ? Kind::Close : Kind::Drop, {}});
        return;
      }
      steps.insert(steps.end(), audioSteps.begin(), audioSteps.end());
      steps.push_back(
          {Kind::Binary,
           binaryFrame("X-RequestId:" + requestId + "\r\nX-StreamId:" + streamId + "\r\nPath:audio\r\n", {})});
      steps.push_back(
          {Kind::Text, textFrame(requestId, "audio.metadata",
                                 "{\"Metadata\":[{\"Type\":\"SessionEnd\",\"Data\":{\"Offset\":15000000}}]}")});
    }
    if (mode == FakeSpeechService::Mode::Slow) steps.push_back({Kind::Pause, {}});
    steps.push_back({Kind::Text, textFrame(requestId, "turn.end", "{}")});
  }

  void next() {
    if (service.stopping) return;
    if (nextStep == steps.size()) return awaitClose();
    const Step& step = steps[nextStep++];
    auto self = shared_from_this();
    switch (step.kind) {
      case Step::Kind::Text:
      case Step::Kind::Binary:
        ws.text(step.kind == Step::Kind::Text);
        ws.async_write(asio::buffer(step.data), [self, last = nextStep == steps.size()](const error_code& e, size_t) {
          if (self->stopped(e)) return;
          if (last) {
            std::lock_guard lock(self->service.mutex);
            ++self->service.turnsEnded;
            self->service.connectionLog[self->logIndex].turnEndAt = std::chrono::steady_clock::now();
          }
          self->next();
        });
        return;
      case Step::Kind::Pause:
        timer.expires_after(service.options.slowDelay);
        timer.async_wait([self](const error_code& e) {
          if (!self->stopped(e)) self->next();
        });
        return;
      case Step::Kind::Close:
        ws.async_close(websocket::close_code::normal, [self](const error_code&) {});
        return;
      case Step::Kind::Drop:
        abort();
        return;
    }
  }

  // The turn is over: the client closes, and Beast answers its close frame while we read.
  void awaitClose() {
    buffer.consume(buffer.size());
    ws.async_read(buffer, [self = shared_from_this()](const error_code& e, size_t) {
      if (!self->stopped(e)) self->awaitClose();
    });
  }

  FakeSpeechService::State& service;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  bool configFine = false;
  std::string requestId;
  std::vector<Step> steps;
  size_t nextStep = 0;
  std::string version;  // Sec-MS-GEC-Version of the upgrade request
  size_t logIndex = 0;  // this connection's entry in the service's connection log
};

void FakeSpeechService::State::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (!ec) {
      int number = 0;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      const Mode now = mode.load();
      const bool refuse = now == Mode::RefuseConnections || (now == Mode::RefuseFirstConnection && number == 1);
      if (refuse) {
        // A reset rather than a polite close: the client sees the connection refused.
        error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      } else {
        // Like a real front end, the service sends each reply at once; otherwise its own Nagle
        // delays would be counted against the client.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(std::move(socket), *this);
        std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
        sessions.push_back(session);
        session->start();
      }
    }
    accept();
  });
}

const std::string& fakeVoiceListJson() {
  static const std::string list = [] {
    struct Entry {
      const char* shortName;
      const char* gender;
      const char* friendly;
    };
    const Entry entries[] = {
        {"en-US-JennyNeural", "Female", "Microsoft Jenny Online (Natural) - English (United States)"},
        {"zh-CN-XiaoxiaoNeural", "Female", "Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)"},
        {"zh-CN-YunxiNeural", "Male", "Microsoft Yunxi Online (Natural) - Chinese (Mainland)"},
        {"zh-CN-YunyangNeural", "Male", "Microsoft Yunyang Online (Natural) - Chinese (Mainland)"},
        {"zh-TW-HsiaoChenNeural", "Female", "Microsoft HsiaoChen Online (Natural) - Chinese (Taiwan)"},
    };
    nlohmann::json array = nlohmann::json::array();
    for (const Entry& entry : entries) {
      std::string shortName = entry.shortName;
      std::string locale = shortName.substr(0, 5);
      array.push_back({{"Name", "Microsoft Server Speech Text to Speech Voice (" + locale + ", " + shortName.substr(6) + ")"},
                       {"ShortName", shortName},
                       {"Gender", entry.gender},
                       {"Locale", locale},
                       {"SuggestedCodec", "audio-24khz-48kbitrate-mono-mp3"},
                       {"FriendlyName", entry.friendly},
                       {"Status", "GA"},
                       {"VoiceTag", {{"ContentCategories", {"News"}}, {"VoicePersonalities", {"Warm"}}}}});
    }
    return array.dump();
  }();
  return list;
}

FakeSpeechService::FakeSpeechService(FakeSpeechOptions options) : state(std::make_shared<State>()) {
  state->options = std::move(options);
  state->voiceListFails = state->options.voiceListFails;
  state->mode = state->options.mode;
  std::string certFile = state->options.certFile;
  std::string keyFile = state->options.keyFile;
  if (certFile.empty()) {
    certFile = sharedTestCertificate().certFile;
    keyFile = sharedTestCertificate().keyFile;
  }
  state->caFile = certFile;
  state->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  state->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  state->tls->use_certificate_chain_file(certFile);
  state->tls->use_private_key_file(keyFile, ssl::context::pem);

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), state->options.port);
  state->acceptor.open(endpoint.protocol());
  state->acceptor.set_option(asio::socket_base::reuse_address(true));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  state->port = state->acceptor.local_endpoint().port();
  state->accept();
  state->thread = std::thread([s = state.get()] { s->io.run(); });
}

FakeSpeechService::~FakeSpeechService() {
  asio::post(state->io, [s = state.get()] {
    s->stopping = true;
    error_code ignored;
    s->acceptor.close(ignored);
    for (auto& weak : s->sessions)
      if (auto session = weak.lock()) session->abort();
  });
  state->thread.join();
}

std::string FakeSpeechService::url() const {
  return "wss://127.0.0.1:" + std::to_string(state->port) + std::string(kPath);
}

std::string FakeSpeechService::voiceListUrl() const {
  return "https://127.0.0.1:" + std::to_string(state->port) + std::string(kVoiceListPath);
}

int FakeSpeechService::voiceListRequests() const {
  std::lock_guard lock(state->mutex);
  return static_cast<int>(state->voiceListTargets.size());
}

std::vector<std::string> FakeSpeechService::voiceListTargets() const {
  std::lock_guard lock(state->mutex);
  return state->voiceListTargets;
}

void FakeSpeechService::setVoiceListFailing(bool failing) {
  std::lock_guard lock(state->mutex);
  state->voiceListFails = failing;
}

void FakeSpeechService::setMode(Mode mode) { state->mode = mode; }

unsigned short FakeSpeechService::port() const { return state->port; }

std::string FakeSpeechService::caFile() const { return state->caFile; }

std::vector<std::string> FakeSpeechService::ssmlDocuments() const {
  std::lock_guard lock(state->mutex);
  return state->ssml;
}

std::vector<std::string> FakeSpeechService::outputFormats() const {
  std::lock_guard lock(state->mutex);
  return state->formats;
}

std::vector<std::string> FakeSpeechService::problems() const {
  std::lock_guard lock(state->mutex);
  return state->problems;
}

std::vector<std::string> FakeSpeechService::refusals() const {
  std::lock_guard lock(state->mutex);
  return state->refusals;
}

int FakeSpeechService::connections() const {
  std::lock_guard lock(state->mutex);
  return state->connections;
}

int FakeSpeechService::upgrades() const {
  std::lock_guard lock(state->mutex);
  return state->upgrades;
}

int FakeSpeechService::turnsEnded() const {
  std::lock_guard lock(state->mutex);
  return state->turnsEnded;
}

std::string FakeSpeechService::lastHandshake() const {
  std::lock_guard lock(state->mutex);
  return state->lastHandshake;
}

std::vector<FakeSpeechConnection> FakeSpeechService::connectionLog() const {
  std::lock_guard lock(state->mutex);
  return state->connectionLog;
}

std::vector<std::string> FakeSpeechService::serverNames() const {
  std::lock_guard lock(state->mutex);
  return state->serverNames;
}

}  // namespace ovantra::testing
