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
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "log/log.hpp"
#include "platform/browser_policy.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "shell/sign_script.hpp"
#include "shell/store_folder.hpp"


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
// events come in on the reader thread. Calls may come from more than one thread (a window's
// thread and a cookie read); each waits for its own answer.
class Browser {
 public:
  // `appUrl` empty: headless; otherwise a window of its own (no tabs, no address bar) showing it.
  static Result<std::shared_ptr<Browser>> start(const DevToolsSiteOptions& options, const std::string& storeFolder,
                                                const std::string& appUrl) {
    if (!platform::makePrivateFolder(storeFolder)) return failure("cannot make the profile folder " + storeFolder);
    // One browser per profile: a second one on the same folder would hand its command line to
    // the first and exit, and the pipe would answer nothing.
    Result<std::unique_ptr<platform::FolderLock>> lock = platform::FolderLock::take(storeFolder, "ovantra.lock");
    if (!lock) {
      if (lock.error().kind == ErrorKind::Invalid) {
        return failure("配置文件夹已被另一个浏览器会话使用: " + storeFolder);
      }
      return failure(lock.error().message);
    }
    std::vector<std::string> arguments = {"--remote-debugging-pipe",
                                          "--user-data-dir=" + storeFolder,
                                          "--disable-blink-features=AutomationControlled",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--disable-gpu",
                                          "--mute-audio",
                                          "--user-agent=" + options.userAgent};
    if (appUrl.empty()) arguments.insert(arguments.begin(), "--headless=new");
    if (!options.extraCaFile.empty()) {
      Result<std::string> pin = spkiHash(options.extraCaFile);
      if (!pin) return pin.error();
      arguments.push_back("--ignore-certificate-errors-spki-list=" + pin.value());
    }
    for (const std::string& extra : options.extraArguments) arguments.push_back(extra);
    arguments.push_back(appUrl.empty() ? std::string("about:blank") : "--app=" + appUrl);
    Result<std::unique_ptr<platform::PipedChild>> child = platform::PipedChild::start(options.browser, arguments);
    if (!child) return failure(child.error().message);
    return std::shared_ptr<Browser>(new Browser(std::move(child).value(), std::move(lock).value()));
  }

  ~Browser() { shutDown(std::chrono::seconds(3)); }

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Asks the browser to close, so that it writes its profile back; ends it if it has not gone
  // within `grace`. Returns once the process is gone and the profile is free. Again: nothing.
  void shutDown(std::chrono::milliseconds grace) {
    std::lock_guard ending(endMutex);
    if (down) return;
    // A browser whose end of the pipe is closed already (its last window was closed) is asked
    // nothing: it is gone, or going.
    if (!hasEnded()) (void)send("Browser.close", Json::object(), {});
    const bool closed = child->endedWithin(grace);
    {
      // No write may be under way while our end of the pipe closes.
      std::lock_guard writing(writeMutex);
      child->end(closed ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000));
    }
    reader.join();
    profileLock.reset();  // only once the browser is gone
    down = true;
  }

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
  // the events seen so far); gives it and the index after it. Fails with Cancelled on `stop`,
  // Timeout at `deadline`, and Failed once the browser has ended.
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

  // Whether the browser has closed its end of the pipe.
  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended;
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
  std::mutex endMutex;
  bool down = false;  // shut down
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

// How long a browser may take to close by itself. A window's browser has the sign-in's cookies
// to write back, which a forced end would lose.
constexpr std::chrono::milliseconds kHeadlessGrace{3000};
constexpr std::chrono::milliseconds kWindowGrace{10000};
// How often the sign-in window's cookies are looked at, and how long the page the site went on
// to may take to show the account's name (the site's pages put it in by script, after their
// load event).
constexpr std::chrono::milliseconds kSignInPoll{400};
constexpr std::chrono::milliseconds kNamePoll{300};
constexpr std::chrono::milliseconds kNameWait{5000};

constexpr const char* kAccountName =
    "document.querySelector('[data-e2e=\"account-name\"]')?.textContent.trim() ?? ''";

std::string percentEncoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The page a window opens on, which has its title from the first paint on: the window then goes
// to the site's page from there.
std::string blankPageTitled(const std::string& title) {
  return "data:text/html;charset=utf-8," + percentEncoded("<!DOCTYPE html><title>" + title + "</title>");
}

// A window's title is its page's: every document of the window's page keeps `title`, whatever
// its <title> says or its scripts set. (No switch of Chromium's sets an app window's title: with
// --window-name, the window still shows its page's.)
std::string titleKeeper(const std::string& title) {
  return "(() => { if (window.top !== window) return; const title = " + Json(title).dump() +
         "; const keep = () => { if (document.title !== title) document.title = title; };"
         " new MutationObserver(keep).observe(document, {subtree: true, childList: true, characterData: true});"
         " document.addEventListener('DOMContentLoaded', keep); keep(); })();";
}

Error verificationUnfinished() { return Error{room::kVerificationUnfinished, 0, ErrorKind::Refused}; }

// Who has the browser (and so the profile) now.
enum class Holder { None, Room, SignIn, Verification };

class DevToolsSite final : public room::SiteSession, public room::SessionWindows {
 public:
  explicit DevToolsSite(DevToolsSiteOptions options) : options(std::move(options)) {}

  Result<room::RoomPage> load(const std::string& url, std::stop_token stop) override {
    Turn turn(*this, Holder::Room, stop);
    if (!turn.taken()) return turn.refusal();
    pageLoaded = false;
    loadedUrl.clear();
    if (stop.stop_requested()) return connectCancelled();
    // Web pages only: a file: or other address would hand the room whatever it names.
    if (!isWebAddress(url)) return failure("bad page address " + url, ErrorKind::Invalid);
    Result<room::RoomPage> loaded = loadPage(url, stop);
    if (loaded) {
      pageLoaded = true;
      loadedUrl = url;
    }
    return loaded;
  }

  Result<std::string> sign(const room::SignRequest& request, std::stop_token stop) override {
    Turn turn(*this, Holder::Room, stop);
    if (!turn.taken()) return turn.refusal();
    if (stop.stop_requested()) return connectCancelled();
    if (!isStubMd5(request.stubMd5)) return failure("签名失败: bad stub");
    if (!pageLoaded) return failure("签名失败: 没有加载好的页面");
    return signOnPage(request, stop);
  }

  Result<std::string> cookieHeader(const std::string& url) override {
    std::unique_lock lock(mutex);
    // While a window is up, its browser has the store: it answers, and the read does not wait
    // for the window.
    turnChanged.wait(lock, [&] { return holder == Holder::None || !windowPage.empty(); });
    if (holder != Holder::None) {
      const std::shared_ptr<Browser> window = windowBrowser;
      const std::string windowSession = windowPage;
      lock.unlock();
      return cookiesOf(*window, windowSession, url, {});
    }
    holder = Holder::Room;
    lock.unlock();
    Turn turn(*this);
    if (Status ready = ensurePage({}); !ready) return ready.error();
    return cookiesOf(*browser, page, url, {});
  }

  void release() override {
    // A window (open, or about to open) lets the headless page go itself.
    Turn turn(*this, Holder::Room, {}, Turn::kNotBehindAWindow);
    if (!turn.taken()) return;
    pageLoaded = false;
    if (!browser || page.empty()) return;
    (void)browser->call("Page.navigate", {{"url", "about:blank"}}, page, Clock::now() + std::chrono::seconds(5), {});
  }

  Result<room::SignInOutcome> signIn(const std::string& url, const std::string& siteUrl, std::stop_token stop) override {
    if (!isWebAddress(url) || !isWebAddress(siteUrl)) return failure("bad sign-in address " + url, ErrorKind::Invalid);
    {
      std::lock_guard lock(mutex);
      if (signInWanted) return failure("登录窗口已经打开", ErrorKind::Invalid);
      if (holder == Holder::Verification) return failure("验证窗口打开时不能登录", ErrorKind::Invalid);
      signInWanted = true;
    }
    Result<room::SignInOutcome> outcome = signInInTurn(url, siteUrl, stop);
    {
      std::lock_guard lock(mutex);
      signInWanted = false;
    }
    turnChanged.notify_all();
    return outcome;
  }

  Status signOut() override {
    Turn turn(*this, Holder::Room, {}, Turn::kNotBehindAWindow);
    if (!turn.taken()) return failure("登录或验证窗口打开时不能退出登录", ErrorKind::Invalid);
    pageLoaded = false;
    loadedUrl.clear();
    endBrowser();
    if (!platform::makePrivateFolder(options.profileDir)) {
      return failure("cannot make the profile folder " + options.profileDir);
    }
    Result<std::string> fresh = switchToFreshStore(options.profileDir);
    if (!fresh) return failure("退出登录失败: " + fresh.error().message);
    // The old store goes now that its browser is gone. On Windows a helper process of the browser
    // may hold one of its files a moment longer; what is left goes at the next start.
    storesCleaned = false;
    for (int attempt = 0; attempt < 10 && !storesCleaned; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      storesCleaned = deleteStaleStores(options.profileDir);
    }
    if (!storesCleaned) log::line("浏览器会话: 旧的存储还没能全部删除，下次启动时再删");
    return {};
  }

  // The window shows the address the last load() had (the site's verification page comes again
  // for it). Once a document of the window is the room page, the window closes and the headless
  // browser loads the room page once more, where sign() runs as after any load: a second page
  // request in this attempt, on the profile that passed the verification.
  Result<room::RoomPage> verify(std::chrono::milliseconds wait, std::stop_token stop) override {
    Turn turn(*this, Holder::Verification, stop);
    if (!turn.taken()) return turn.refusal();
    if (stop.stop_requested()) return connectCancelled();
    const std::string url = loadedUrl;
    if (url.empty()) return failure("没有要验证的页面", ErrorKind::Invalid);
    pageLoaded = false;
    loadedUrl.clear();
    Result<Window> opened = openWindow(room::kVerificationTitle, url, true, stop);
    if (!opened) return opened.error();
    Result<bool> passed = waitForRoomDocument(opened.value(), Clock::now() + wait, stop);
    closeWindow(opened.value());
    if (!passed) return passed.error();
    if (!passed.value()) return verificationUnfinished();
    Result<room::RoomPage> loaded = loadPage(url, stop);
    if (loaded) {
      pageLoaded = true;
      loadedUrl = url;
    }
    return loaded;
  }

 private:
  // The browser for the holder of a turn: a room's call, or a window. Taken one at a time;
  // everything below the turn's fields is the holder's alone.
  class Turn {
   public:
    static constexpr bool kNotBehindAWindow = true;
    // Waits for the browser to be nobody's (or for `stop`), and takes it for `who`. With
    // `notBehindAWindow`, gives up at once rather than wait for a window (or a sign-in about to
    // open one).
    Turn(DevToolsSite& site, Holder who, std::stop_token stop, bool notBehindAWindow = false) : site(&site) {
      std::unique_lock lock(site.mutex);
      const auto windowInTheWay = [&] {
        return site.holder == Holder::SignIn || site.holder == Holder::Verification || site.signInWanted;
      };
      const bool free = site.turnChanged.wait(
          lock, stop, [&] { return site.holder == Holder::None || (notBehindAWindow && windowInTheWay()); });
      if (!free) {
        reason = connectCancelled();
      } else if (site.holder != Holder::None || (notBehindAWindow && windowInTheWay())) {
        reason = failure("登录或验证窗口正在使用浏览器", ErrorKind::Invalid);
      } else {
        site.holder = who;
        held = true;
      }
    }
    // A turn already taken (under the site's lock) by the caller.
    explicit Turn(DevToolsSite& site) : site(&site), held(true) {}
    ~Turn() {
      if (!held) return;
      {
        std::lock_guard lock(site->mutex);
        site->holder = Holder::None;
      }
      site->turnChanged.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool taken() const { return held; }
    Error refusal() const { return reason; }

   private:
    DevToolsSite* site;
    bool held = false;
    Error reason;
  };

  // A window's browser and its one page.
  struct Window {
    std::shared_ptr<Browser> browser;
    std::string target;     // the page's target id
    std::string session;    // the page's protocol session
    std::string mainFrame;  // when its documents are watched
    size_t from = 0;        // the window's events start here
  };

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
    Result<std::string> body = documentBody(*browser, page, request, mark, deadline, stop);
    if (!body) return body.error();
    loaded.body = std::move(body).value();
    return loaded;
  }

  // The body of a document whose answer came (request `request`, on page session `session`),
  // once it has all arrived.
  static Result<std::string> documentBody(Browser& browser, const std::string& session, const std::string& request,
                                          size_t from, Clock::time_point deadline, std::stop_token stop) {
    auto finished = browser.waitForEvent(
        [&](const Json& event) {
          const std::string method = text(event, "method");
          return (method == "Network.loadingFinished" || method == "Network.loadingFailed") &&
                 text(event, "sessionId") == session && text(field(event, "params"), "requestId") == request;
        },
        from, deadline, stop, "页面内容");
    if (!finished) return finished.error();
    if (text(finished.value().first, "method") == "Network.loadingFailed") {
      return failure("页面加载失败: " + text(field(finished.value().first, "params"), "errorText"));
    }
    Result<Json> body = browser.call("Network.getResponseBody", {{"requestId", request}}, session, deadline, stop);
    if (!body) return body.error();
    std::string content = text(body.value(), "body");
    if (flag(body.value(), "base64Encoded")) content = fromBase64(content);
    return content;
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
      if (pause(kPollEvery, stop)) return connectCancelled();
    }
  }

  // Waits `length` or until `stop`; true when stopped.
  static bool pause(std::chrono::milliseconds length, std::stop_token stop) {
    std::mutex waitMutex;
    std::condition_variable_any wake;
    std::unique_lock waiting(waitMutex);
    wake.wait_for(waiting, stop, length, [] { return false; });
    return stop.stop_requested();
  }

  // The Cookie header the browser would send to `url`, built here and kept here: a secret.
  static Result<std::string> cookiesOf(Browser& browser, const std::string& session, const std::string& url,
                                       std::stop_token stop) {
    Result<Json> got = browser.call("Network.getCookies", {{"urls", Json::array({url})}}, session,
                                    Clock::now() + std::chrono::seconds(10), stop);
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

  // A browser on the active store: the stores signing out left behind go first (once), and a
  // managed PC's policy that leaves the pipe unanswered is said at once, rather than after the
  // wait.
  Result<std::shared_ptr<Browser>> startBrowser(const std::string& appUrl) {
    if (const auto policy = platform::remoteDebuggingForbiddenBy(options.browser)) {
      return failure("这台电脑的管理策略 (" + *policy + ") 禁止浏览器的远程调试，无法加载直播间页面；" + kWithoutBrowser);
    }
    if (!platform::makePrivateFolder(options.profileDir)) {
      return failure("cannot make the profile folder " + options.profileDir);
    }
    if (!storesCleaned) storesCleaned = deleteStaleStores(options.profileDir);
    return Browser::start(options, activeStoreFolder(options.profileDir), appUrl);
  }

  // No first answer: besides a broken browser, a policy we could not read may forbid the pipe.
  static Error unanswered(Error error) {
    if (error.kind != ErrorKind::Cancelled) {
      error.message += "（浏览器没有回应调试管道；受管理的电脑上可能是策略禁止了远程调试，" + std::string(kWithoutBrowser) + "）";
    }
    return error;
  }

  // The headless browser and its one page, started at first use (again after the browser went
  // away).
  Status ensurePage(std::stop_token stop) {
    if (browser && !page.empty()) return {};
    endBrowser();
    Result<std::shared_ptr<Browser>> started = startBrowser("");
    if (!started) return started.error();
    browser = std::move(started).value();
    const auto deadline = Clock::now() + options.startLimit;
    Result<Json> target = browser->call("Target.createTarget", {{"url", "about:blank"}}, {}, deadline, stop);
    if (!target) return failed(unanswered(target.error()));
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
    endBrowser();
    return error;
  }

  // The headless browser ends, and is gone when this returns: the profile is free.
  void endBrowser() {
    pageLoaded = false;
    page.clear();
    if (!browser) return;
    std::shared_ptr<Browser> ending = std::move(browser);
    browser.reset();
    ending->shutDown(kHeadlessGrace);
  }

  // A browser with a window titled `title` on the profile (the headless one ends first), gone to
  // `url`. The window's first page is one of ours that has the title, and the site's page
  // replaces it, so the window's history starts with the site.
  Result<Window> openWindow(const std::string& title, const std::string& url, bool watchDocuments,
                            std::stop_token stop) {
    endBrowser();
    Result<std::shared_ptr<Browser>> started = startBrowser(blankPageTitled(title));
    if (!started) return started.error();
    Window window;
    window.browser = std::move(started).value();
    const auto fail = [&](Error error) {
      window.browser->shutDown(kWindowGrace);
      return error;
    };
    const auto deadline = Clock::now() + options.startLimit;
    window.from = window.browser->eventMark();
    Result<Json> discovering =
        window.browser->call("Target.setDiscoverTargets", {{"discover", true}}, {}, deadline, stop);
    if (!discovering) return fail(unanswered(discovering.error()));
    auto created = window.browser->waitForEvent(
        [](const Json& event) {
          return text(event, "method") == "Target.targetCreated" &&
                 text(field(field(event, "params"), "targetInfo"), "type") == "page";
        },
        window.from, deadline, stop, "浏览器窗口");
    if (!created) return fail(created.error());
    window.target = text(field(field(created.value().first, "params"), "targetInfo"), "targetId");
    Result<Json> attached = window.browser->call("Target.attachToTarget",
                                                 {{"targetId", window.target}, {"flatten", true}}, {}, deadline, stop);
    if (!attached) return fail(attached.error());
    window.session = text(attached.value(), "sessionId");
    // The page agent first: without it the title's script is not run in the documents to come.
    std::vector<std::pair<std::string, Json>> setUp = {
        {"Page.enable", Json::object()},
        {"Emulation.setUserAgentOverride", {{"userAgent", options.userAgent}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", titleKeeper(title)}}}};
    if (watchDocuments) setUp.emplace_back("Network.enable", Json::object());
    for (const auto& [method, params] : setUp) {
      Result<Json> done = window.browser->call(method, params, window.session, deadline, stop);
      if (!done) return fail(done.error());
    }
    if (watchDocuments) {
      Result<Json> frames = window.browser->call("Page.getFrameTree", Json::object(), window.session, deadline, stop);
      if (!frames) return fail(frames.error());
      window.mainFrame = text(field(field(frames.value(), "frameTree"), "frame"), "id");
    }
    Result<Json> gone = window.browser->call(
        "Runtime.evaluate", {{"expression", "location.replace(" + Json(url).dump() + ")"}}, window.session, deadline,
        stop);
    if (!gone) return fail(gone.error());
    {
      std::lock_guard lock(mutex);
      windowBrowser = window.browser;
      windowPage = window.session;
    }
    turnChanged.notify_all();
    return window;
  }

  void closeWindow(Window& window) {
    {
      std::lock_guard lock(mutex);
      windowBrowser.reset();
      windowPage.clear();
    }
    // The window goes at once (the person is done with it); the browser then takes its time to
    // write the profile back. A window the person closed is gone already: that call fails.
    if (!window.browser->hasEnded()) {
      (void)window.browser->call("Target.closeTarget", {{"targetId", window.target}}, {},
                                 Clock::now() + std::chrono::seconds(2), {});
    }
    window.browser->shutDown(kWindowGrace);
  }

  // Whether `event` says the window's page is gone: the person closed the window.
  static bool closes(const Window& window, const Json& event) {
    const std::string method = text(event, "method");
    const Json& params = field(event, "params");
    return (method == "Target.targetDestroyed" && text(params, "targetId") == window.target) ||
           (method == "Target.detachedFromTarget" && text(params, "sessionId") == window.session) ||
           (method == "Inspector.detached" && text(event, "sessionId") == window.session);
  }

  enum class WindowState { Open, Closed, Stopped };
  // Waits up to `length` for the window to close (or the browser to end: its last window closed).
  static WindowState watch(const Window& window, std::chrono::milliseconds length, std::stop_token stop) {
    auto closed = window.browser->waitForEvent([&](const Json& event) { return closes(window, event); }, window.from,
                                               Clock::now() + length, stop, "窗口");
    if (closed) return WindowState::Closed;
    if (closed.error().kind == ErrorKind::Cancelled) return WindowState::Stopped;
    if (closed.error().kind == ErrorKind::Timeout) return WindowState::Open;
    return WindowState::Closed;
  }

  Result<room::SignInOutcome> signInInTurn(const std::string& url, const std::string& siteUrl, std::stop_token stop) {
    Turn turn(*this, Holder::SignIn, stop);
    if (!turn.taken()) return turn.refusal();
    if (stop.stop_requested()) return connectCancelled();
    pageLoaded = false;
    Result<Window> opened = openWindow(room::kSignInTitle, url, false, stop);
    if (!opened) return opened.error();
    Window& window = opened.value();
    for (;;) {
      Result<std::string> cookies = cookiesOf(*window.browser, window.session, siteUrl, stop);
      if (cookies && room::holdsSignInCookie(cookies.value())) break;
      // A read that failed otherwise: the window is likely going, which the wait says.
      const WindowState state = watch(window, kSignInPoll, stop);
      if (state == WindowState::Stopped) {
        closeWindow(window);
        return connectCancelled();
      }
      if (state == WindowState::Closed) {
        closeWindow(window);
        return room::SignInOutcome{};
      }
    }
    room::SignInOutcome outcome{true, ""};
    const auto until = Clock::now() + kNameWait;
    for (;;) {
      Result<Json> read = window.browser->call(
          "Runtime.evaluate", {{"expression", kAccountName}, {"returnByValue", true}}, window.session,
          Clock::now() + std::chrono::seconds(2), stop);
      // A page between two documents has no context to read in: the next look tells.
      if (read) outcome.name = text(field(read.value(), "result"), "value");
      if (!outcome.name.empty() || Clock::now() >= until) break;
      const WindowState state = watch(window, kNamePoll, stop);
      if (state == WindowState::Stopped) {
        closeWindow(window);
        return connectCancelled();
      }
      if (state == WindowState::Closed) break;
    }
    closeWindow(window);
    return outcome;
  }

  // Waits until a document of the window's page is the room page (true), or the window closes or
  // `deadline` comes (false).
  static Result<bool> waitForRoomDocument(const Window& window, Clock::time_point deadline, std::stop_token stop) {
    size_t from = window.from;
    const auto isDocument = [&](const Json& event) {
      const Json& params = field(event, "params");
      return text(event, "method") == "Network.responseReceived" && text(event, "sessionId") == window.session &&
             text(params, "type") == "Document" && text(params, "frameId") == window.mainFrame;
    };
    for (;;) {
      auto event = window.browser->waitForEvent(
          [&](const Json& event) { return closes(window, event) || isDocument(event); }, from, deadline, stop, "验证");
      if (!event) {
        if (event.error().kind == ErrorKind::Cancelled) return event.error();
        return false;
      }
      if (closes(window, event.value().first)) return false;
      from = event.value().second;
      const Json& params = field(event.value().first, "params");
      room::RoomPage document;
      document.status = number(field(params, "response"), "status");
      Result<std::string> body =
          documentBody(*window.browser, window.session, text(params, "requestId"), from, deadline, stop);
      if (!body) {
        if (body.error().kind == ErrorKind::Cancelled) return body.error();
        continue;  // a document the page left before it arrived; the window's state says the rest
      }
      document.body = std::move(body).value();
      if (room::classifyRoomPage(document) == room::PageOutcome::Room) return true;
    }
  }

  DevToolsSiteOptions options;

  std::mutex mutex;
  std::condition_variable_any turnChanged;
  Holder holder = Holder::None;
  bool signInWanted = false;  // a sign-in is open, or waiting for its turn
  // While a window is up (for cookie reads that do not wait for it).
  std::shared_ptr<Browser> windowBrowser;
  std::string windowPage;

  // The turn's holder's alone:
  std::shared_ptr<Browser> browser;  // the headless one
  std::string page;                  // its page's protocol session
  bool pageLoaded = false;           // a load succeeded, and no release or other load came after it
  std::string loadedUrl;             // that load's address
  bool storesCleaned = false;        // the stale stores are gone
};

}  // namespace

room::BrowserSite makeDevToolsSite(DevToolsSiteOptions options) {
  auto site = std::make_shared<DevToolsSite>(std::move(options));
  return room::BrowserSite{site, site};
}

std::shared_ptr<room::SiteSession> makeDevToolsSiteSession(DevToolsSiteOptions options) {
  return makeDevToolsSite(std::move(options)).session;
}

}  // namespace ovantra::shell
