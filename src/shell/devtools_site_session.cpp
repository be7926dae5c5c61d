#include "shell/devtools_site_session.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "log/log.hpp"
#include "platform/browser_policy.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "shell/sign_script.hpp"


namespace ovantra::shell {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollEvery{150};
// How long an event that comes before a command's answer may still be on its way.
constexpr std::chrono::milliseconds kLateEventWait{1000};

Error failure(const std::string& reason, ErrorKind kind = ErrorKind::Failed) {
  return Error{"浏览器会话: " + reason, 0, kind};
}
Error timedOut(const std::string& what) { return failure(what + " 超时", ErrorKind::Timeout); }

// The ways to a room that need no browser of ours, for when the browser will not be driven.
constexpr const char* kWithoutBrowser = "可以改用 cookie 文件 (--cookie-file) 或在页面上粘贴推送地址";

// Reads a field of a protocol message, whatever the message holds: the browser is a peer, and a
// field of another type than expected reads as absent.
std::string text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
long number(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  return found->is_number_integer() ? found->get<long>() : static_cast<long>(found->get<double>());
}
bool flag(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}
const Json& field(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found != object.end() ? *found : none;
}

bool isStubMd5(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// base64(SHA-256(SubjectPublicKeyInfo)) of the first certificate in a PEM file: what the
// browser's --ignore-certificate-errors-spki-list pins.
Result<std::string> spkiHash(const std::string& pemFile) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemFile.c_str(), "r"), &std::fclose);
  if (!file) return failure("cannot read the certificate " + pemFile + ": " + std::strerror(errno));
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  if (!certificate) return failure("no certificate in " + pemFile);
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
  if (length <= 0) return failure("no public key in " + pemFile);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return failure("cannot hash the public key of " + pemFile);
  std::string encoded(4 * ((digestLength + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, digestLength);
  encoded.resize(static_cast<size_t>(written));
  return encoded;
}

std::string fromBase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return {};
  size_t size = static_cast<size_t>(written);
  // EVP_DecodeBlock counts the padding as data.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

// The browser process and the protocol over its pipe. One call at a time goes out; answers and
// events come in on the reader thread.
class Browser {
 public:
  static Result<std::unique_ptr<Browser>> start(const DevToolsSiteOptions& options) {
    if (!platform::makePrivateFolder(options.profileDir)) {
      return failure("cannot make the profile folder " + options.profileDir);
    }
    // One browser per profile: a second one on the same folder would hand its command line to
    // the first and exit, and the pipe would answer nothing.
    Result<std::unique_ptr<platform::FolderLock>> lock = platform::FolderLock::take(options.profileDir, "ovantra.lock");
    if (!lock) {
      if (lock.error().kind == ErrorKind::Invalid) {
        return failure("配置文件夹已被另一个浏览器会话使用: " + options.profileDir);
      }
      return failure(lock.error().message);
    }
    std::vector<std::string> arguments = {"--headless=new",
                                          "--remote-debugging-pipe",
                                          "--user-data-dir=" + options.profileDir,
                                          "--disable-blink-features=AutomationControlled",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--disable-gpu",
                                          "--mute-audio",
                                          "--user-agent=" + options.userAgent};
    if (!options.extraCaFile.empty()) {
      Result<std::string> pin = spkiHash(options.extraCaFile);
      if (!pin) return pin.error();
      arguments.push_back("--ignore-certificate-errors-spki-list=" + pin.value());
    }
    for (const std::string& extra : options.extraArguments) arguments.push_back(extra);
    arguments.push_back("about:blank");
    Result<std::unique_ptr<platform::PipedChild>> child = platform::PipedChild::start(options.browser, arguments);
    if (!child) return failure(child.error().message);
    return std::unique_ptr<Browser>(new Browser(std::move(child).value(), std::move(lock).value()));
  }

  ~Browser() {
    // Asked to close first, so that the profile is written back; ended if it does not.
    (void)send("Browser.close", Json::object(), {});
    child->end(std::chrono::seconds(3));
    reader.join();
    child.reset();
    profileLock.reset();  // only once the browser is gone
  }

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command (to `session`, a page's, when not empty) and waits for its answer.
  Result<Json> call(const std::string& method, Json params, const std::string& session, Clock::time_point deadline,
                    std::stop_token stop) {
    if (stop.stop_requested()) return connectCancelled();
    Result<long> sent = send(method, std::move(params), session);
    if (!sent) return sent.error();
    const long id = sent.value();
    std::unique_lock lock(mutex);
    const bool answered = changed.wait_until(lock, stop, deadline, [&] { return answers.count(id) > 0 || ended; });
    if (!answered) {
      // Its answer may still come; it is let go then rather than kept for nobody.
      if (answers.erase(id) == 0) abandoned.insert(id);
      if (stop.stop_requested()) return connectCancelled();
      return timedOut(method);
    }
    if (answers.count(id) == 0) return failure("浏览器已退出");
    Json answer = std::move(answers[id]);
    answers.erase(id);
    if (answer.contains("error")) {
      return failure(method + ": " + text(field(answer, "error"), "message"));
    }
    return field(answer, "result");
  }

  // Waits for an event that `matches` accepts, among those that came since `from` (an index into
  // the events seen so far); gives it and the index after it.
  Result<std::pair<Json, size_t>> waitForEvent(const std::function<bool(const Json&)>& matches, size_t from,
                                               Clock::time_point deadline, std::stop_token stop, const std::string& what) {
    std::unique_lock lock(mutex);
    size_t next = from;
    std::optional<Json> found;
    const bool seen = changed.wait_until(lock, stop, deadline, [&] {
      for (; next < events.size() + dropped; ++next) {
        if (next < dropped) continue;
        const Json& event = events[next - dropped];
        if (matches(event)) {
          found = event;
          ++next;
          return true;
        }
      }
      return ended;
    });
    if (found) return std::make_pair(std::move(*found), next);
    if (!seen && stop.stop_requested()) return connectCancelled();
    if (ended) return failure("浏览器已退出");
    return timedOut(what);
  }

  // The index of the next event to come.
  size_t eventMark() {
    std::lock_guard lock(mutex);
    return dropped + events.size();
  }

 private:
  Browser(std::unique_ptr<platform::PipedChild> child, std::unique_ptr<platform::FolderLock> profileLock)
      : child(std::move(child)), profileLock(std::move(profileLock)) {
    reader = std::thread([this] { read(); });
  }

  Result<long> send(const std::string& method, Json params, const std::string& session) {
    long id;
    {
      std::lock_guard lock(mutex);
      id = ++lastId;
    }
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    std::lock_guard writing(writeMutex);
    if (!child->write(text)) return failure("浏览器已退出");
    return id;
  }

  void read() {
    std::string pending;
    char chunk[65536];
    for (;;) {
      const size_t n = child->read(chunk, sizeof chunk);
      if (n == 0) break;
      pending.append(chunk, n);
      size_t end;
      while ((end = pending.find('\0')) != std::string::npos) {
        Json message = Json::parse(pending.begin(), pending.begin() + static_cast<long>(end), nullptr, false);
        pending.erase(0, end + 1);
        if (message.is_discarded() || !message.is_object()) continue;
        std::lock_guard lock(mutex);
        if (field(message, "id").is_number_integer()) {
          // The id is read first: in `answers[id] = std::move(message)` the right side is
          // evaluated (and the message moved from) before the left.
          const long id = number(message, "id");
          if (abandoned.erase(id) == 0) answers[id] = std::move(message);
        } else {
          events.push_back(std::move(message));
          // The newest events are the ones waited for; old ones go, so a long session stays small.
          while (events.size() > kKeptEvents) {
            events.pop_front();
            ++dropped;
          }
        }
        changed.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }

  static constexpr size_t kKeptEvents = 2000;

  std::unique_ptr<platform::PipedChild> child;
  std::unique_ptr<platform::FolderLock> profileLock;
  std::mutex writeMutex;
  std::mutex mutex;
  std::condition_variable_any changed;
  long lastId = 0;
  std::map<long, Json> answers;
  std::set<long> abandoned;  // calls given up on, whose answers are not kept
  std::deque<Json> events;
  size_t dropped = 0;  // events let go from the front
  bool ended = false;
  std::thread reader;
};

class DevToolsSiteSession final : public room::SiteSession {
 public:
  explicit DevToolsSiteSession(DevToolsSiteOptions options) : options(std::move(options)) {}

  Result<room::RoomPage> load(const std::string& url, std::stop_token stop) override {
    std::lock_guard lock(callMutex);
    pageLoaded = false;
    if (stop.stop_requested()) return connectCancelled();
    // Web pages only: a file: or other address would hand the room whatever it names.
    if (!isWebAddress(url)) return failure("bad page address " + url, ErrorKind::Invalid);
    Result<room::RoomPage> loaded = loadPage(url, stop);
    pageLoaded = loaded.ok();
    return loaded;
  }

  Result<std::string> sign(const room::SignRequest& request, std::stop_token stop) override {
    std::lock_guard lock(callMutex);
    if (stop.stop_requested()) return connectCancelled();
    if (!isStubMd5(request.stubMd5)) return failure("签名失败: bad stub");
    if (!pageLoaded) return failure("签名失败: 没有加载好的页面");
    return signOnPage(request, stop);
  }

  Result<std::string> cookieHeader(const std::string& url) override {
    std::lock_guard lock(callMutex);
    return cookiesFor(url);
  }

  void release() override {
    std::lock_guard lock(callMutex);
    pageLoaded = false;
    if (!browser || page.empty()) return;
    (void)browser->call("Page.navigate", {{"url", "about:blank"}}, page, Clock::now() + std::chrono::seconds(5), {});
  }

 private:
  static bool startsWithIgnoringAsciiCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  }

  static bool isWebAddress(const std::string& url) {
    for (const char* scheme : {"https://", "http://"}) {
      const size_t length = std::strlen(scheme);
      if (url.size() > length && startsWithIgnoringAsciiCase(url, scheme)) {
        return url[length] != '/' && url[length] != '?' && url[length] != '#';
      }
    }
    return false;
  }

  Result<room::RoomPage> loadPage(const std::string& url, std::stop_token stop) {
    const auto deadline = Clock::now() + options.pageLimit;
    if (Status ready = ensurePage(stop); !ready) return ready.error();
    const size_t mark = browser->eventMark();
    Result<Json> navigated = browser->call("Page.navigate", {{"url", url}}, page, deadline, stop);
    if (!navigated) return navigated.error();
    const std::string loader = text(navigated.value(), "loaderId");
    const std::string navigationError = text(navigated.value(), "errorText");
    // The main resource's answer, after its redirects; then the end of its body. An answer the
    // browser would not show (an error status with an empty body, such as the service's 444)
    // fails the navigation, and is still the page: it arrived before the navigation's answer.
    auto response = browser->waitForEvent(
        [&](const Json& event) {
          const Json& params = field(event, "params");
          return text(event, "method") == "Network.responseReceived" && text(event, "sessionId") == page &&
                 text(params, "loaderId") == loader && text(params, "type") == "Document";
        },
        mark, navigationError.empty() ? deadline : std::min(deadline, Clock::now() + kLateEventWait), stop,
        "页面应答");
    if (!response) {
      if (!navigationError.empty() && response.error().kind != ErrorKind::Cancelled) {
        return failure("页面加载失败: " + navigationError);
      }
      return response.error();
    }
    const Json& params = field(response.value().first, "params");
    const std::string request = text(params, "requestId");
    room::RoomPage loaded;
    loaded.status = number(field(params, "response"), "status");
    if (!navigationError.empty()) return loaded;
    auto finished = browser->waitForEvent(
        [&](const Json& event) {
          const std::string method = text(event, "method");
          return (method == "Network.loadingFinished" || method == "Network.loadingFailed") &&
                 text(event, "sessionId") == page && text(field(event, "params"), "requestId") == request;
        },
        mark, deadline, stop, "页面内容");
    if (!finished) return finished.error();
    if (text(finished.value().first, "method") == "Network.loadingFailed") {
      return failure("页面加载失败: " + text(field(finished.value().first, "params"), "errorText"));
    }
    Result<Json> body = browser->call("Network.getResponseBody", {{"requestId", request}}, page, deadline, stop);
    if (!body) return body.error();
    loaded.body = text(body.value(), "body");
    if (flag(body.value(), "base64Encoded")) loaded.body = fromBase64(loaded.body);
    return loaded;
  }

  Result<std::string> signOnPage(const room::SignRequest& request, std::stop_token stop) {
    const std::string expression = "(async (stub) => {" + std::string(kSignBody) + "})(\"" + request.stubMd5 + "\")";
    const auto deadline = Clock::now() + options.functionWait;
    for (;;) {
      Result<Json> evaluated = browser->call(
          "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, page,
          deadline, stop);
      if (!evaluated) return evaluated.error();
      const Json& value = field(field(evaluated.value(), "result"), "value");
      const std::string state = text(value, "state");
      if (state == "signed" && !text(value, "value").empty()) return text(value, "value");
      if (state == "threw") return failure("签名函数抛出异常: " + text(value, "message"));
      if (state == "unsigned") return failure("签名函数的结果没有字符串 X-Bogus (得到 " + text(value, "found") + ")");
      if (Clock::now() + kPollEvery >= deadline) {
        return failure("页面没有提供签名函数 window.byted_acrawler.frontierSign", ErrorKind::Timeout);
      }
      std::mutex waitMutex;
      std::condition_variable_any wake;
      std::unique_lock waiting(waitMutex);
      if (wake.wait_for(waiting, stop, kPollEvery, [] { return false; }), stop.stop_requested()) {
        return connectCancelled();
      }
    }
  }

  Result<std::string> cookiesFor(const std::string& url) {
    if (Status ready = ensurePage({}); !ready) return ready.error();
    Result<Json> got = browser->call("Network.getCookies", {{"urls", Json::array({url})}}, page,
                                     Clock::now() + options.pageLimit, {});
    if (!got) return got.error();
    std::string header;
    const Json& cookies = field(got.value(), "cookies");
    if (!cookies.is_array()) return header;
    for (const Json& cookie : cookies) {
      if (text(cookie, "name").empty()) continue;
      if (!header.empty()) header += "; ";
      header += text(cookie, "name") + "=" + text(cookie, "value");
    }
    return header;
  }

  // The browser and its one page, started at first use (again after the browser went away).
  Status ensurePage(std::stop_token stop) {
    if (browser && !page.empty()) return {};
    pageLoaded = false;
    page.clear();
    browser.reset();
    // A managed PC's policy leaves the pipe unanswered: said at once, rather than after the wait.
    if (const auto policy = platform::remoteDebuggingForbiddenBy(options.browser)) {
      return failure("这台电脑的管理策略 (" + *policy + ") 禁止浏览器的远程调试，无法加载直播间页面；" + kWithoutBrowser);
    }
    Result<std::unique_ptr<Browser>> started = Browser::start(options);
    if (!started) return started.error();
    browser = std::move(started).value();
    const auto deadline = Clock::now() + options.startLimit;
    Result<Json> target = browser->call("Target.createTarget", {{"url", "about:blank"}}, {}, deadline, stop);
    if (!target) {
      Error error = target.error();
      // No first answer: besides a broken browser, a policy we could not read may forbid the pipe.
      if (error.kind != ErrorKind::Cancelled) {
        error.message += "（浏览器没有回应调试管道；受管理的电脑上可能是策略禁止了远程调试，" + std::string(kWithoutBrowser) + "）";
      }
      return failed(std::move(error));
    }
    Result<Json> attached = browser->call(
        "Target.attachToTarget", {{"targetId", text(target.value(), "targetId")}, {"flatten", true}}, {}, deadline,
        stop);
    if (!attached) return failed(attached.error());
    const std::string session = text(attached.value(), "sessionId");
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"Network.enable", Json::object()},
             {"Page.enable", Json::object()},
             {"Emulation.setUserAgentOverride", {{"userAgent", options.userAgent}}}}) {
      Result<Json> done = browser->call(method, params, session, deadline, stop);
      if (!done) return failed(done.error());
    }
    page = session;
    return {};
  }

  Error failed(Error error) {
    browser.reset();
    return error;
  }

  DevToolsSiteOptions options;
  std::mutex callMutex;  // one call at a time
  std::unique_ptr<Browser> browser;
  std::string page;  // the page's protocol session
  bool pageLoaded = false;  // a load succeeded, and no release or other load came after it
};

}  // namespace

std::shared_ptr<room::SiteSession> makeDevToolsSiteSession(DevToolsSiteOptions options) {
  return std::make_shared<DevToolsSiteSession>(std::move(options));
}

}  // namespace ovantra::shell
