#include "shell/webview_site_session.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "room/session_windows.hpp"
#include "shell/sign_script.hpp"
#include "shell/store_folder.hpp"

namespace ovantra::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr guint kPollMilliseconds = 150;
// The GTK side keeps the limits and says what was missing when one runs out; the caller waits
// this much longer, so that it hears that reason rather than a bare timeout of its own.
constexpr std::chrono::milliseconds kGrace{2000};
// How long a caller that gave up waits for its window to be gone.
constexpr std::chrono::milliseconds kWindowCloseWait{5000};
// How long signing out waits for the old store's web context to be finalized before deleting the
// old folder anyway, and when the folder is deleted once more, in case WebKit's network process
// wrote to it after the first time.
constexpr guint kStoreReleaseWaitMilliseconds = 3000;
constexpr guint kStaleStoreRetrySeconds = 5;
// The sign-in window: a cookie check now and then besides the cookie manager's own word, and the
// moment the page the site went on to gets to show the account's name.
constexpr guint kCookiePollMilliseconds = 1000;
constexpr guint kNamePollMilliseconds = 250;
constexpr guint kNameWaitMilliseconds = 5000;
// The account's name as the site's pages show it to a signed-in viewer.
constexpr const char* kAccountNameScript =
    "(document.querySelector('[data-e2e=\"account-name\"]')?.textContent ?? '').trim()";

Error failure(const std::string& reason, ErrorKind kind = ErrorKind::Failed) {
  return Error{"网页会话: " + reason, 0, kind};
}

bool isStubMd5(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A wait as a GLib timeout takes it: at least nothing, at most what a guint holds.
guint timeoutMilliseconds(std::chrono::milliseconds duration) {
  return static_cast<guint>(std::clamp<long long>(duration.count(), 0, G_MAXUINT));
}

Error verificationUnfinished() { return Error{room::kVerificationUnfinished, 0, ErrorKind::Refused}; }

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The host of an http(s) address; empty for anything else (the view loads web pages only).
std::string webHost(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string host;
  const char* scheme = g_uri_get_scheme(uri);
  if (g_uri_get_host(uri) != nullptr && *g_uri_get_host(uri) != '\0' &&
      (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0)) {
    host = g_uri_get_host(uri);
  }
  g_uri_unref(uri);
  return host;
}

// The address whose cookies a request to `url` carries, in the form the cookie store is asked
// about: a WebSocket handshake is an HTTP request, so wss:// and ws:// take the cookies of
// https:// and http:// on the same host and path. Empty when `url` is neither.
std::string cookieAddress(const std::string& url) {
  std::string address = url;
  if (g_ascii_strncasecmp(address.c_str(), "wss://", 6) == 0) {
    address.replace(0, 3, "https");
  } else if (g_ascii_strncasecmp(address.c_str(), "ws://", 5) == 0) {
    address.replace(0, 2, "http");
  }
  return webHost(address).empty() ? std::string() : address;
}

// The Cookie header value of a cookie list ("a=1; b=2"). Cookies are secrets: the header goes to
// its one use and nowhere else, not even into an error.
std::string cookieHeaderOf(GList* list) {
  std::string header;
  for (GList* item = list; item != nullptr; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    const char* name = soup_cookie_get_name(cookie);
    const char* value = soup_cookie_get_value(cookie);
    if (name == nullptr || *name == '\0') continue;
    if (!header.empty()) header += "; ";
    header += std::string(name) + "=" + (value != nullptr ? value : "");
  }
  return header;
}

// The main resource as the site sent it. WebKit hands over a main resource that came with no body
// (the service's HTTP 444 among them) as one NUL byte, never as nothing; only a response that
// announced one byte has it.
room::RoomPage pageOf(guint status, guint64 contentLength, const guchar* bytes, gsize length) {
  room::RoomPage page;
  page.status = static_cast<long>(status);
  const bool noBody = length == 1 && bytes != nullptr && bytes[0] == '\0' && contentLength != 1;
  if (bytes != nullptr && !noBody) page.body.assign(reinterpret_cast<const char*>(bytes), length);
  return page;
}

bool isCancelledError(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Queues `task` on the default main context, which the GTK thread runs. Never runs it on the
// calling thread (g_main_context_invoke would, from a thread that can acquire an idle context).
// Tasks run in the order they were queued, which the calls below rely on (an abandon comes
// before the next call's start).
void runOnGtkThread(std::function<void()> task) {
  auto boxed = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(),
      [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
}

// One call's outcome, handed from the GTK thread to the caller. The first delivery counts; one
// that comes after the caller gave up is kept by nobody.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<Result<T>> outcome;

  void deliver(Result<T> result) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(result));
    }
    changed.notify_all();
  }

  // The outcome; nothing when `until` passed or `stop` was requested first.
  std::optional<Result<T>> wait(Clock::time_point until, const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, stop, until, [&] { return outcome.has_value(); })) return std::nullopt;
    return std::move(outcome);
  }

  // The outcome; nothing when `stop` was requested first (a person's window has no time limit).
  std::optional<Result<T>> waitForever(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    if (!changed.wait(lock, stop, [&] { return outcome.has_value(); })) return std::nullopt;
    return std::move(outcome);
  }
};

// The GTK side of one store: its web context and the hidden view. Made, used and destroyed on
// the GTK thread only.
class SessionView : public std::enable_shared_from_this<SessionView> {
 public:
  // `folder` is the store; a `givenProblem` (the store cannot be used) fails every call.
  SessionView(const WebViewSiteOptions& options, const std::string& folder, std::string givenProblem)
      : options(options), problem(std::move(givenProblem)) {
    if (problem.empty()) {
      const std::string data = folder + "/data";
      const std::string cache = folder + "/cache";
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    } else {
      // Every call fails with the store's problem; nothing may be written anywhere meanwhile.
      manager = webkit_website_data_manager_new_ephemeral();
    }
    // HTTP credentials would go to the desktop's keyring, outside the store.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
    cookies = webkit_website_data_manager_get_cookie_manager(manager);
    if (problem.empty()) {
      // Before the first load: the network process opens the cookie database when it starts.
      const std::string cookieFile = folder + "/cookies.sqlite";
      webkit_cookie_manager_set_persistent_storage(cookies, cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The disk cache keeps the site's scripts between sessions, as a returning browser has them;
    // the room page itself comes without validators, so it is asked for at every load.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // Nothing of the site's is saved anywhere but in the store: no download, from either view.
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
    if (!options.extraCaFile.empty()) {
      GError* error = nullptr;
      certificate = g_tls_certificate_new_from_file(options.extraCaFile.c_str(), &error);
      if (certificate == nullptr) {
        if (problem.empty()) problem = "cannot read the certificate " + options.extraCaFile + ": " + error->message;
        g_error_free(error);
      }
    }

    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies", policies, nullptr));
    g_object_unref(policies);
    // No container takes the view: this reference is the one that keeps it.
    g_object_ref_sink(view);
    webkit_web_view_set_is_muted(view, TRUE);

    // The page is there only for its script: no media of any kind, no images, no pop-ups, no
    // GPU, and no back-forward cache (about:blank must really end the page).
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    g_object_set(G_OBJECT(settings), "enable-media", FALSE, "enable-mediasource", FALSE, "enable-media-stream", FALSE,
                 "enable-media-capabilities", FALSE, "enable-encrypted-media", FALSE, "enable-webaudio", FALSE,
                 "enable-webrtc", FALSE, "enable-webgl", FALSE, "media-playback-requires-user-gesture", TRUE,
                 "auto-load-images", FALSE, "enable-page-cache", FALSE, "javascript-can-open-windows-automatically",
                 FALSE, "allow-modal-dialogs", FALSE, "enable-fullscreen", FALSE, "enable-developer-extras", FALSE,
                 "enable-write-console-messages-to-stdout", FALSE, "hardware-acceleration-policy",
                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    if (!options.userAgent.empty()) webkit_settings_set_user_agent(settings, options.userAgent.c_str());

    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), this);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(onResourceLoadStarted), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  }

  ~SessionView() {
    g_signal_handlers_disconnect_by_data(view, this);
    endOperations();
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
    g_object_unref(context);
    g_object_unref(manager);
    if (certificate != nullptr) g_object_unref(certificate);
  }

  SessionView(const SessionView&) = delete;
  SessionView& operator=(const SessionView&) = delete;

  void startLoad(uint64_t job, const std::string& url, std::shared_ptr<Pending<room::RoomPage>> pending) {
    endOperations();  // an abandoned call whose abandon has not arrived yet
    pageLoaded = false;
    endProcessWhenBlank = false;
    if (!problem.empty()) return pending->deliver(failure(problem));
    const std::string host = webHost(url);
    if (host.empty()) return pending->deliver(failure("bad page address " + url, ErrorKind::Invalid));
    if (certificate != nullptr) webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());

    loading.emplace();
    loading->job = job;
    loading->pending = std::move(pending);
    loading->cancellable = g_cancellable_new();
    loading->limitSource = g_timeout_add(static_cast<guint>(options.pageLimit.count()), onLoadLimit, this);
    webkit_web_view_load_uri(view, url.c_str());
    // The address as the view took it (it may normalise it), which its failures name.
    const char* now = webkit_web_view_get_uri(view);
    loading->pageUri = now != nullptr ? now : url;
  }

  void startSign(uint64_t job, const std::string& stubMd5, std::shared_ptr<Pending<std::string>> pending) {
    endOperations();
    if (!pageLoaded) return pending->deliver(failure("签名失败: 没有加载好的页面"));
    signing.emplace();
    signing->job = job;
    signing->stubMd5 = stubMd5;
    signing->pending = std::move(pending);
    signing->cancellable = g_cancellable_new();
    signing->waitSource = g_timeout_add(static_cast<guint>(options.functionWait.count()), onFunctionWaitOver, this);
    signing->pollSource = g_timeout_add(kPollMilliseconds, onPoll, this);
    check();
  }

  void fetchCookies(const std::string& url, std::shared_ptr<Pending<std::string>> pending) {
    if (!problem.empty()) return pending->deliver(failure(problem));
    auto boxed = std::make_unique<std::shared_ptr<Pending<std::string>>>(std::move(pending));
    webkit_cookie_manager_get_cookies(cookies, url.c_str(), nullptr, onCookies, boxed.release());
  }

  void abandon(uint64_t job) {
    if (loading && loading->job == job) endLoad(Unload::Yes);
    if (signing && signing->job == job) endSign();
    if (verifying && verifying->job == job) endVerify();
  }

  void release() {
    finishVerify(verificationUnfinished());
    endOperations();
    pageLoaded = false;
    pageAsksVerification = false;
    // The page is let go as a browser lets a tab go (its pagehide runs), and then its web
    // process too, rather than idling on about:blank until the next connect (some 150 MB); the
    // next load starts a new one.
    endProcessWhenBlank = true;
    webkit_web_view_load_uri(view, "about:blank");
  }

  // Shows the loaded page, which asked for verification, to the person until it becomes the room
  // page (then that is the loaded page, for sign()), the person closes the window, or `wait` ends.
  void startVerify(uint64_t job, std::chrono::milliseconds wait, std::shared_ptr<Pending<room::RoomPage>> pending) {
    endOperations();
    if (!problem.empty()) return pending->deliver(failure(problem));
    if (!pageLoaded || !pageAsksVerification) return pending->deliver(failure("验证: 没有等待验证的页面"));
    verifying.emplace();
    verifying->job = job;
    verifying->pending = std::move(pending);
    verifying->cancellable = g_cancellable_new();
    verifying->waitSource = g_timeout_add(timeoutMilliseconds(wait), onVerifyWaitOver, this);

    // A captcha is pictures: the page gets its images while a person looks at it (WebKit loads
    // the ones it left out when the setting comes on).
    g_object_set(G_OBJECT(webkit_web_view_get_settings(view)), "auto-load-images", TRUE, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), room::kVerificationTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(onVerifyWindowDestroyed), this);
    verifying->window = window;
    gtk_widget_show_all(window);

    // The page may have become the room page already (the site noticed the verification done
    // elsewhere, and the page loaded itself again): the page in the view now is looked at first.
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
      watchCandidate(resource);
      if (!webkit_web_view_is_loading(view)) readCandidate();
    }
  }

  // The store goes: every call under way fails with `reason`, and the page is let go.
  void shutDown(const std::string& reason) {
    finishLoad(failure(reason));
    finishSign(failure(reason));
    finishVerify(failure(reason));
    release();
  }

  const std::string& storeProblem() const { return problem; }
  WebKitWebContext* webContext() const { return context; }
  WebKitWebsiteDataManager* dataManager() const { return manager; }
  WebKitCookieManager* cookieManager() const { return cookies; }
  GTlsCertificate* extraCertificate() const { return certificate; }

 private:
  enum class Unload { No, Yes };

  struct Loading {
    uint64_t job = 0;
    std::shared_ptr<Pending<room::RoomPage>> pending;
    std::string pageUri;  // where the load is now (it follows redirects)
    GCancellable* cancellable = nullptr;
    guint limitSource = 0;
    guint reloadSource = 0;  // a second try of a load that was cancelled under us, pending
    bool reloaded = false;   // that second try was made
    WebKitWebResource* mainResource = nullptr;  // this load's, once it started (a reference)
    bool fetching = false;                      // its body is being read
    guint httpStatus = 0;
    guint64 contentLength = 0;  // as the response announced it
  };

  struct Signing {
    uint64_t job = 0;
    std::string stubMd5;
    std::shared_ptr<Pending<std::string>> pending;
    GCancellable* cancellable = nullptr;
    guint waitSource = 0;
    guint pollSource = 0;
    bool checking = false;    // a call into the page is under way
    std::string lastProblem;  // why the newest check could not look, if it could not
  };

  struct Verifying {
    uint64_t job = 0;
    std::shared_ptr<Pending<room::RoomPage>> pending;
    GtkWidget* window = nullptr;  // the verification window, while it is there
    GCancellable* cancellable = nullptr;
    guint waitSource = 0;
    // The view's newest main resource (a reference): each one is read once it is complete, and
    // the first that is the room page ends the wait.
    WebKitWebResource* candidate = nullptr;
    bool reading = false;  // the candidate's body is being read, or was read
  };

  struct Token {
    std::weak_ptr<SessionView> view;
    uint64_t job;
  };

  void endOperations() {
    endLoad(Unload::No);
    endSign();
    endVerify();
  }

  // Hands the load's outcome to its caller. A page that came stays; after a failure the view
  // goes to about:blank, so that nothing of a half-loaded page runs on.
  void finishLoad(Result<room::RoomPage> result) {
    if (!loading) return;
    const bool loaded = result.ok();
    // A verification page stays loaded as any page that came does: verify() shows it.
    const bool asksVerification = loaded && room::classifyRoomPage(result.value()) == room::PageOutcome::Verification;
    loading->pending->deliver(std::move(result));
    endLoad(loaded ? Unload::No : Unload::Yes);
    pageLoaded = loaded;
    pageAsksVerification = asksVerification;
  }

  void endLoad(Unload unload) {
    if (!loading) return;
    if (loading->limitSource != 0) g_source_remove(loading->limitSource);
    if (loading->reloadSource != 0) g_source_remove(loading->reloadSource);
    forgetMainResource();
    g_cancellable_cancel(loading->cancellable);
    g_object_unref(loading->cancellable);
    loading.reset();
    if (unload == Unload::Yes) webkit_web_view_load_uri(view, "about:blank");
  }

  void forgetMainResource() {
    if (loading->mainResource == nullptr) return;
    g_signal_handlers_disconnect_by_data(loading->mainResource, this);
    g_object_unref(loading->mainResource);
    loading->mainResource = nullptr;
  }

  // The main resource's body is complete: its response's status and its bytes are the page.
  void fetchBody(WebKitWebResource* resource) {
    if (!loading || loading->fetching) return;
    loading->fetching = true;
    if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
      loading->httpStatus = webkit_uri_response_get_status_code(response);
      loading->contentLength = webkit_uri_response_get_content_length(response);
    }
    auto token = std::make_unique<Token>(Token{weak_from_this(), loading->job});
    webkit_web_resource_get_data(resource, loading->cancellable, onBody, token.release());
  }

  void bodyArrived(const guchar* bytes, gsize length, GError* error) {
    if (loading->httpStatus == 0) return finishLoad(failure("页面加载失败: 没有应答"));
    if (bytes == nullptr && error != nullptr) {
      return finishLoad(failure(std::string("页面内容读不到: ") + error->message));
    }
    finishLoad(pageOf(loading->httpStatus, loading->contentLength, bytes, length));
  }

  void finishVerify(Result<room::RoomPage> result) {
    if (!verifying) return;
    verifying->pending->deliver(std::move(result));
    endVerify();
  }

  // Whatever ended the wait, the view leaves the window (which goes) and is hidden again.
  void endVerify() {
    if (!verifying) return;
    if (verifying->waitSource != 0) g_source_remove(verifying->waitSource);
    g_cancellable_cancel(verifying->cancellable);
    g_object_unref(verifying->cancellable);
    forgetCandidate();
    if (GtkWidget* window = verifying->window) {
      verifying->window = nullptr;
      g_signal_handlers_disconnect_by_data(window, this);
      // The view's own reference keeps it: it leaves the window alive, for the next load.
      gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
      gtk_widget_destroy(window);
    }
    gtk_widget_hide(GTK_WIDGET(view));
    g_object_set(G_OBJECT(webkit_web_view_get_settings(view)), "auto-load-images", FALSE, nullptr);
    verifying.reset();
  }

  void watchCandidate(WebKitWebResource* resource) {
    if (verifying->candidate == resource) return;
    forgetCandidate();
    verifying->candidate = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
    g_signal_connect(resource, "finished", G_CALLBACK(onCandidateFinished), this);
  }

  void forgetCandidate() {
    if (verifying->candidate == nullptr) return;
    g_signal_handlers_disconnect_by_data(verifying->candidate, this);
    g_object_unref(verifying->candidate);
    verifying->candidate = nullptr;
    verifying->reading = false;
  }

  void readCandidate() {
    if (verifying->candidate == nullptr || verifying->reading) return;
    verifying->reading = true;
    auto token = std::make_unique<Token>(Token{weak_from_this(), verifying->job});
    webkit_web_resource_get_data(verifying->candidate, verifying->cancellable, onCandidateBody, token.release());
  }

  // A page other than the room's (the verification page again, a step of the captcha) is no
  // ending: the person goes on until the room page comes, or the wait is over.
  void candidateArrived(WebKitWebResource* resource, const guchar* bytes, gsize length) {
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    if (response == nullptr || bytes == nullptr) return;
    room::RoomPage page = pageOf(webkit_uri_response_get_status_code(response),
                                 webkit_uri_response_get_content_length(response), bytes, length);
    if (room::classifyRoomPage(page) != room::PageOutcome::Room) return;
    pageLoaded = true;
    pageAsksVerification = false;
    finishVerify(std::move(page));
  }

  void finishSign(Result<std::string> result) {
    if (!signing) return;
    signing->pending->deliver(std::move(result));
    endSign();
  }

  void endSign() {
    if (!signing) return;
    if (signing->waitSource != 0) g_source_remove(signing->waitSource);
    if (signing->pollSource != 0) g_source_remove(signing->pollSource);
    g_cancellable_cancel(signing->cancellable);
    g_object_unref(signing->cancellable);
    signing.reset();
  }

  void check() {
    if (!signing || signing->checking) return;
    signing->checking = true;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "stub", g_variant_new_string(signing->stubMd5.c_str()));
    auto token = std::make_unique<Token>(Token{weak_from_this(), signing->job});
    webkit_web_view_call_async_javascript_function(view, kSignBody, -1, g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, signing->cancellable, onChecked, token.release());
  }

  void checked(JSCValue* value, GError* error) {
    signing->checking = false;
    if (value == nullptr) {
      // Not the page's own exception (those come back as "threw"): the document may be in the
      // middle of being replaced. Look again; the function wait bounds it.
      signing->lastProblem = error != nullptr ? error->message : "no result";
      return;
    }
    const std::string state = textProperty(value, "state");
    if (state == "waiting") return;
    if (state == "threw") return finishSign(failure("签名函数抛出异常: " + textProperty(value, "message")));
    if (state == "unsigned") {
      return finishSign(failure("签名函数的结果没有字符串 X-Bogus (得到 " + textProperty(value, "found") + ")"));
    }
    std::string signature = textProperty(value, "value");
    if (state != "signed" || signature.empty()) return finishSign(failure("签名函数返回了空的 X-Bogus"));
    finishSign(std::move(signature));
  }

  static std::string textProperty(JSCValue* object, const char* name) {
    JSCValue* property = jsc_value_object_get_property(object, name);
    std::string text;
    if (property != nullptr && jsc_value_is_string(property)) {
      char* raw = jsc_value_to_string(property);
      text = raw;
      g_free(raw);
    }
    if (property != nullptr) g_object_unref(property);
    return text;
  }

  static bool isCancelled(const GError* error) { return isCancelledError(error); }

  static void onCandidateBody(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Token> token(static_cast<Token*>(data));
    GError* error = nullptr;
    gsize length = 0;
    guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
    if (auto self = token->view.lock(); self && !isCancelled(error) && self->verifying &&
                                        self->verifying->job == token->job &&
                                        self->verifying->candidate == WEBKIT_WEB_RESOURCE(source)) {
      self->candidateArrived(WEBKIT_WEB_RESOURCE(source), bytes, length);
    }
    g_free(bytes);
    if (error != nullptr) g_error_free(error);
  }

  static void onCandidateFinished(WebKitWebResource* resource, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (self->verifying && self->verifying->candidate == resource) self->readCandidate();
  }

  static gboolean onVerifyWaitOver(gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (!self->verifying) return G_SOURCE_REMOVE;
    self->verifying->waitSource = 0;
    self->finishVerify(verificationUnfinished());
    return G_SOURCE_REMOVE;
  }

  // The person closed the window. The handler runs before the window destroys what it holds, so
  // the view is taken out first and lives on.
  static void onVerifyWindowDestroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (!self->verifying || self->verifying->window != window) return;
    self->verifying->window = nullptr;
    g_signal_handlers_disconnect_by_data(window, self);
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(self->view));
    self->finishVerify(verificationUnfinished());
  }

  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void onBody(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Token> token(static_cast<Token*>(data));
    GError* error = nullptr;
    gsize length = 0;
    guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
    if (auto self = token->view.lock(); self && !isCancelled(error) && self->loading && self->loading->job == token->job) {
      self->bodyArrived(bytes, length, error);
    }
    g_free(bytes);
    if (error != nullptr) g_error_free(error);
  }

  static void onChecked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Token> token(static_cast<Token*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (auto self = token->view.lock();
        self && !isCancelled(error) && self->signing && self->signing->job == token->job) {
      self->checked(value, error);
    }
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
  }

  // Cookies are secrets: they go into the header and nowhere else, not even into an error.
  static void onCookies(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending<std::string>>> pending(
        static_cast<std::shared_ptr<Pending<std::string>>*>(data));
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error != nullptr) {
      (*pending)->deliver(failure(std::string("cookie 读取失败: ") + error->message));
      g_error_free(error);
      return;
    }
    std::string header = cookieHeaderOf(list);
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*pending)->deliver(std::move(header));
  }

  static gboolean onPoll(gpointer data) {
    static_cast<SessionView*>(data)->check();
    return G_SOURCE_CONTINUE;
  }

  static gboolean onFunctionWaitOver(gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (!self->signing) return G_SOURCE_REMOVE;
    self->signing->waitSource = 0;
    std::string reason = "页面在 " + seconds(self->options.functionWait) +
                         " 秒内没有提供签名函数 window.byted_acrawler.frontierSign";
    if (!self->signing->lastProblem.empty()) reason += " (最后一次检查出错: " + self->signing->lastProblem + ")";
    self->finishSign(failure(reason, ErrorKind::Timeout));
    return G_SOURCE_REMOVE;
  }

  static gboolean onLoadLimit(gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (!self->loading) return G_SOURCE_REMOVE;
    self->loading->limitSource = 0;
    std::string reason = "页面在 " + seconds(self->options.pageLimit) + " 秒内没有加载完成";
    if (self->loading->httpStatus != 0) reason += " (页面返回 HTTP " + std::to_string(self->loading->httpStatus) + ")";
    self->finishLoad(failure(reason, ErrorKind::Timeout));
    return G_SOURCE_REMOVE;
  }

  // The main resource of the load under way, caught when it starts. Its body is read at its own
  // end or at the load's, whichever WebKit reports first: the load's end also waits for the
  // page's subresources, yet for a page without any WebKit reports it before the resource's.
  static void onResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                    gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (self->verifying) {
      // The page the person is on loads itself again: its main resource is the next candidate.
      const char* uri = webkit_web_resource_get_uri(resource);
      if (resource == webkit_web_view_get_main_resource(view) && uri != nullptr && !g_str_has_prefix(uri, "about:")) {
        self->watchCandidate(resource);
      }
      return;
    }
    if (!self->loading || self->loading->mainResource != nullptr || self->loading->reloadSource != 0 ||
        resource != webkit_web_view_get_main_resource(view)) {
      return;
    }
    const char* uri = webkit_web_resource_get_uri(resource);
    if (uri == nullptr || g_str_has_prefix(uri, "about:")) return;  // an earlier unload's
    self->loading->mainResource = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
    g_signal_connect(resource, "finished", G_CALLBACK(onMainResourceFinished), self);
  }

  static void onMainResourceFinished(WebKitWebResource* resource, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (self->loading && self->loading->mainResource == resource) self->fetchBody(resource);
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (self->endProcessWhenBlank && event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri != nullptr && g_str_equal(uri, "about:blank")) {
        self->endProcessWhenBlank = false;
        webkit_web_view_terminate_web_process(view);
        return;
      }
    }
    if (self->verifying) {
      // By the load's end its main resource is complete, whether or not its own end came yet.
      if (event != WEBKIT_LOAD_FINISHED) return;
      if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        self->watchCandidate(resource);
        self->readCandidate();
      }
      return;
    }
    if (!self->loading) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || g_str_equal(uri, "about:blank")) return;  // an earlier unload
    if (event == WEBKIT_LOAD_REDIRECTED) self->loading->pageUri = uri;
    // By the load's end the main resource is complete, whether or not its own end came yet.
    if (event != WEBKIT_LOAD_FINISHED || self->loading->reloadSource != 0) return;
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) self->fetchBody(resource);
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* failingUri, GError* error, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    // A load replaced by a newer one (the next load, or the unload) is no failure, and neither is
    // an earlier page failing late. A response refused below is reported there.
    if (!self->loading || failingUri == nullptr || self->loading->pageUri != failingUri ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    // Now and then WebKit ends a load with a bare "Operation was cancelled" (GIO's, not its own)
    // that nobody asked for; with an untrusted certificate it came in place of the TLS error about
    // twice in 150 loads. The page is tried once more, which then loads or fails for its real
    // reason.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !self->loading->reloaded) {
      self->loading->reloaded = true;
      self->forgetMainResource();
      self->loading->fetching = false;
      self->loading->reloadSource = g_idle_add(onReload, self);
      return TRUE;  // no error page: the page is loaded again at once
    }
    self->finishLoad(failure(std::string("页面加载失败: ") + error->message));
    return FALSE;
  }

  static gboolean onReload(gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    if (!self->loading) return G_SOURCE_REMOVE;
    self->loading->reloadSource = 0;
    webkit_web_view_load_uri(self->view, self->loading->pageUri.c_str());
    return G_SOURCE_REMOVE;
  }

  static gboolean onTlsErrors(WebKitWebView*, char* failingUri, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    self->finishLoad(failure(std::string("页面的 TLS 证书不受信任: ") + failingUri));
    return TRUE;
  }

  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    // release() ends the process with nothing under way; its word may come after the next load
    // has begun in a new process.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<SessionView*>(data);
    self->finishLoad(failure("网页进程意外结束"));
    self->finishSign(failure("网页进程意外结束"));
    self->finishVerify(failure("网页进程意外结束"));
    self->pageLoaded = false;
    self->pageAsksVerification = false;
  }

  // Nobody sees this page: its dialogs are dismissed, its permission requests refused.
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // No new windows, and nothing the view cannot show (it would become a download).
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_ignore(decision);
    auto* self = static_cast<SessionView*>(data);
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    const char* uri = webkit_uri_response_get_uri(answer);
    if (self->loading && webkit_response_policy_decision_is_main_frame_main_resource(response) && uri != nullptr &&
        self->loading->pageUri == uri) {
      const char* mime = webkit_uri_response_get_mime_type(answer);
      self->finishLoad(failure(std::string("页面不是网页 (") + (mime != nullptr ? mime : "no type") + ")"));
    }
    return TRUE;
  }

  const WebViewSiteOptions options;
  std::string problem;  // set once at construction: every call fails with it
  WebKitWebsiteDataManager* manager = nullptr;
  WebKitCookieManager* cookies = nullptr;  // the manager's
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GTlsCertificate* certificate = nullptr;
  std::optional<Loading> loading;
  std::optional<Signing> signing;
  std::optional<Verifying> verifying;
  bool pageLoaded = false;  // a load brought a page, and it has not been let go since
  bool pageAsksVerification = false;  // that page is the site's verification page
  bool endProcessWhenBlank = false;    // release() let the page go: its process ends at about:blank
};

// The sign-in window: the site's sign-in page in a view of its own on the session's web context,
// so that the cookies the site sets there land in the session's store. It watches the store for
// a sign-in cookie for the site; once there is one, the page the site went on to gets a moment to
// show the account's name, and the window closes by itself. Made, used and destroyed on the GTK
// thread only.
class SignInWindow : public std::enable_shared_from_this<SignInWindow> {
 public:
  // `ended` runs once the window is done (its owner lets go of it then).
  SignInWindow(uint64_t id, const SessionView& session, const WebViewSiteOptions& options, std::string siteAddress,
               std::shared_ptr<Pending<room::SignInOutcome>> pending, std::function<void()> ended)
      : id(id),
        siteAddress(std::move(siteAddress)),
        pending(std::move(pending)),
        ended(std::move(ended)),
        context(WEBKIT_WEB_CONTEXT(g_object_ref(session.webContext()))),
        cookies(WEBKIT_COOKIE_MANAGER(g_object_ref(session.cookieManager()))),
        certificate(session.extraCertificate() != nullptr ? G_TLS_CERTIFICATE(g_object_ref(session.extraCertificate()))
                                                          : nullptr),
        cancellable(g_cancellable_new()),
        userAgent(options.userAgent) {}

  ~SignInWindow() {
    close();
    pending->deliver(failure("登录窗口已关闭"));  // only when nothing was delivered before
    g_object_unref(cancellable);
    if (certificate != nullptr) g_object_unref(certificate);
    g_object_unref(cookies);
    g_object_unref(context);
  }

  SignInWindow(const SignInWindow&) = delete;
  SignInWindow& operator=(const SignInWindow&) = delete;

  // Once a shared pointer holds the window (its callbacks find it through a weak one).
  void open(const std::string& url) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), room::kSignInTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    // A person's page, yet only for signing in: no pop-up windows, no device access, nothing
    // that the sign-in would not need.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    g_object_set(G_OBJECT(settings), "enable-media-stream", FALSE, "enable-webrtc", FALSE, "enable-webgl", FALSE,
                 "javascript-can-open-windows-automatically", FALSE, "enable-fullscreen", FALSE,
                 "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
                 "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    if (!userAgent.empty()) webkit_settings_set_user_agent(settings, userAgent.c_str());
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(cookies, "changed", G_CALLBACK(onCookiesChanged), this);
    cookiePollSource = g_timeout_add(kCookiePollMilliseconds, onCookiePoll, this);

    allowCertificateFor(url);
    allowCertificateFor(siteAddress);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    checkCookies();  // a store signed in already is done at once
  }

  void present() {
    if (window != nullptr) gtk_window_present(GTK_WINDOW(window));
  }

  // Closes the window (when it is still there) and tells the caller.
  void end(Result<room::SignInOutcome> outcome) {
    if (done) return;
    done = true;
    const auto keep = shared_from_this();  // the owner lets go in `ended`
    close();
    pending->deliver(std::move(outcome));
    if (ended) ended();
  }

  const uint64_t id;

 private:
  struct Token {
    std::weak_ptr<SignInWindow> window;
  };

  void close() {
    if (cookiePollSource != 0) g_source_remove(cookiePollSource);
    if (namePollSource != 0) g_source_remove(namePollSource);
    if (nameWaitSource != 0) g_source_remove(nameWaitSource);
    cookiePollSource = namePollSource = nameWaitSource = 0;
    g_cancellable_cancel(cancellable);
    g_signal_handlers_disconnect_by_data(cookies, this);
    if (window != nullptr) {
      GtkWidget* closing = window;
      window = nullptr;
      g_signal_handlers_disconnect_by_data(closing, this);
      g_signal_handlers_disconnect_by_data(view, this);
      view = nullptr;  // the window's child: it goes with it
      gtk_widget_destroy(closing);
    }
  }

  void allowCertificateFor(const std::string& url) {
    if (certificate == nullptr) return;
    const std::string host = webHost(url);
    if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  }

  void checkCookies() {
    if (signedIn) return;
    if (fetching) {
      fetchAgain = true;  // a change that came while the store was being read
      return;
    }
    fetching = true;
    webkit_cookie_manager_get_cookies(cookies, siteAddress.c_str(), cancellable, onCookies,
                                      new Token{weak_from_this()});
  }

  // Cookies are secrets: the header is looked at for the sign-in cookie's name and let go.
  void cookiesArrived(GList* list) {
    fetching = false;
    if (room::holdsSignInCookie(cookieHeaderOf(list))) return signedInNow();
    if (fetchAgain) {
      fetchAgain = false;
      checkCookies();
    }
  }

  void signedInNow() {
    signedIn = true;
    if (cookiePollSource != 0) g_source_remove(cookiePollSource);
    cookiePollSource = 0;
    g_signal_handlers_disconnect_by_data(cookies, this);
    nameWaitSource = g_timeout_add(kNameWaitMilliseconds, onNameWaitOver, this);
    namePollSource = g_timeout_add(kNamePollMilliseconds, onNamePoll, this);
    readName();
  }

  // Whichever document is in the view: the page before the site's redirect shows no name, the
  // one after it does once it is there.
  void readName() {
    if (reading || view == nullptr) return;
    reading = true;
    webkit_web_view_evaluate_javascript(view, kAccountNameScript, -1, nullptr, nullptr, cancellable, onName,
                                        new Token{weak_from_this()});
  }

  void nameArrived(JSCValue* value) {
    reading = false;
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string name = raw != nullptr ? raw : "";
    g_free(raw);
    if (!name.empty()) end(room::SignInOutcome{true, std::move(name)});
  }

  static void onCookies(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Token> token(static_cast<Token*>(data));
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (auto self = token->window.lock(); self && !isCancelledError(error)) {
      // A store that could not be read now is read again at the next change or poll.
      if (error != nullptr) {
        self->fetching = false;
      } else {
        self->cookiesArrived(list);
      }
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (error != nullptr) g_error_free(error);
  }

  static void onName(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Token> token(static_cast<Token*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // An error (the document being replaced) is no name yet: the poll asks again.
    if (auto self = token->window.lock(); self && !isCancelledError(error)) self->nameArrived(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
  }

  static void onCookiesChanged(WebKitCookieManager*, gpointer data) {
    static_cast<SignInWindow*>(data)->checkCookies();
  }

  static gboolean onCookiePoll(gpointer data) {
    static_cast<SignInWindow*>(data)->checkCookies();
    return G_SOURCE_CONTINUE;
  }

  static gboolean onNamePoll(gpointer data) {
    static_cast<SignInWindow*>(data)->readName();
    return G_SOURCE_CONTINUE;
  }

  // Signed in, though the page showed no name in its moment.
  static gboolean onNameWaitOver(gpointer data) {
    auto* self = static_cast<SignInWindow*>(data);
    self->nameWaitSource = 0;
    self->end(room::SignInOutcome{true, ""});
    return G_SOURCE_REMOVE;
  }

  // The person closed the window before the site signed them in.
  static void onWindowDestroyed(GtkWidget* closing, gpointer data) {
    auto* self = static_cast<SignInWindow*>(data);
    if (self->window != closing) return;
    g_signal_handlers_disconnect_by_data(closing, self);
    g_signal_handlers_disconnect_by_data(self->view, self);
    self->window = nullptr;
    self->view = nullptr;
    self->end(room::SignInOutcome{false, ""});
  }

  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // A link that would open a window opens in this one; pages go only where this view can show
  // them (anything else would become a download).
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<SignInWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (webkit_navigation_action_is_user_gesture(action) && !webHost(target).empty()) {
        self->allowCertificateFor(target);
        webkit_web_view_load_uri(view, target.c_str());
      }
      return TRUE;
    }
    self->allowCertificateFor(target);  // the site's sign-in may go on on another of its hosts
    return FALSE;
  }

  const std::string siteAddress;
  const std::shared_ptr<Pending<room::SignInOutcome>> pending;
  const std::function<void()> ended;
  WebKitWebContext* context;
  WebKitCookieManager* cookies;
  GTlsCertificate* certificate;
  GCancellable* cancellable;
  const std::string userAgent;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // the window's
  guint cookiePollSource = 0;
  guint namePollSource = 0;
  guint nameWaitSource = 0;
  bool fetching = false;    // the store is being read
  bool fetchAgain = false;  // and it changed meanwhile
  bool signedIn = false;
  bool reading = false;  // the name is being read
  bool done = false;
};

// The old store's folder is deleted once its web context is finalized (or after a while, in case
// it never is), and once more a little later, in case WebKit's network process, which learns of
// the end of that store only in its own time, wrote to it after the first time. A folder that is
// still there is deleted at the next start.
class StaleStoreDeletion {
 public:
  static void start(std::string root, WebKitWebsiteDataManager* manager, std::shared_ptr<Pending<void>> pending) {
    auto* deletion = new StaleStoreDeletion(std::move(root), G_OBJECT(manager), std::move(pending));
    g_object_weak_ref(deletion->manager, onManagerFinalized, deletion);
    deletion->timeout = g_timeout_add(kStoreReleaseWaitMilliseconds, onWaitOver, deletion);
  }

 private:
  StaleStoreDeletion(std::string root, GObject* manager, std::shared_ptr<Pending<void>> pending)
      : root(std::move(root)), manager(manager), pending(std::move(pending)) {}

  void finish() {
    (void)deleteStaleStores(root);  // what stays is deleted at the next try
    pending->deliver(Result<void>());
    auto* again = new std::string(root);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kStaleStoreRetrySeconds,
        [](gpointer data) -> gboolean {
          (void)deleteStaleStores(*static_cast<std::string*>(data));
          return G_SOURCE_REMOVE;
        },
        again, [](gpointer data) { delete static_cast<std::string*>(data); });
    delete this;
  }

  static void onManagerFinalized(gpointer data, GObject*) {
    auto* self = static_cast<StaleStoreDeletion*>(data);
    g_source_remove(self->timeout);
    self->finish();
  }

  static gboolean onWaitOver(gpointer data) {
    auto* self = static_cast<StaleStoreDeletion*>(data);
    g_object_weak_unref(self->manager, onManagerFinalized, self);
    self->finish();
    return G_SOURCE_REMOVE;
  }

  const std::string root;
  GObject* manager;  // until it is finalized
  const std::shared_ptr<Pending<void>> pending;
  guint timeout = 0;
};

// The GTK side of the whole session: the store root, the session view of the active store, and
// the sign-in window while there is one. Made, used and destroyed on the GTK thread only.
class SiteSide {
 public:
  explicit SiteSide(const WebViewSiteOptions& givenOptions) : options(givenOptions) {
    rootProblem = prepareFolder(options.storeDir);
    // Stores left by an earlier sign-out that could not delete them then.
    if (rootProblem.empty()) (void)deleteStaleStores(options.storeDir);
    current = makeView();
  }

  ~SiteSide() {
    if (auto window = std::move(signingIn)) window->end(failure("网页会话已结束"));
  }

  SiteSide(const SiteSide&) = delete;
  SiteSide& operator=(const SiteSide&) = delete;

  SessionView& view() { return *current; }

  void startSignIn(uint64_t id, const std::string& url, const std::string& siteAddress,
                   std::shared_ptr<Pending<room::SignInOutcome>> pending) {
    if (signingIn) {
      signingIn->present();
      return pending->deliver(failure("登录窗口已经打开"));
    }
    if (!current->storeProblem().empty()) return pending->deliver(failure(current->storeProblem()));
    signingIn = std::make_shared<SignInWindow>(id, *current, options, siteAddress, std::move(pending), [this, id] {
      if (signingIn && signingIn->id == id) signingIn.reset();
    });
    signingIn->open(url);
  }

  void cancelSignIn(uint64_t id) {
    if (signingIn && signingIn->id == id) signingIn->end(connectCancelled());
  }

  // Moves the session to a fresh store. The switch is made first: when it cannot be made, nothing
  // changes.
  void signOut(std::shared_ptr<Pending<void>> pending) {
    if (!rootProblem.empty()) return pending->deliver(failure(rootProblem));
    Result<std::string> fresh = switchToFreshStore(options.storeDir);
    if (!fresh.ok()) return pending->deliver(failure("退出登录失败: " + fresh.error().message));
    if (auto window = std::move(signingIn)) window->end(failure("已退出登录"));
    current->shutDown("已退出登录");
    std::shared_ptr<SessionView> old = std::move(current);
    current = makeView();
    WebKitWebsiteDataManager* oldManager = old->dataManager();
    StaleStoreDeletion::start(options.storeDir, oldManager, std::move(pending));
    old.reset();  // its view, context and data manager go now; the deletion waits for the manager
  }

 private:
  // The folder made when missing, and private: the store holds the account's session, which
  // nobody else on the machine may read. The reason when that fails.
  static std::string prepareFolder(const std::string& folder) {
    if (folder.empty()) return "no website-data folder";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (::chmod(folder.c_str(), 0700) != 0) {
      return "cannot make the website-data folder " + folder + ": " + std::strerror(errno);
    }
    return {};
  }

  std::shared_ptr<SessionView> makeView() {
    std::string problem = rootProblem;
    std::string folder;
    if (problem.empty()) {
      folder = activeStoreFolder(options.storeDir);
      if (folder != options.storeDir) problem = prepareFolder(folder);
    }
    return std::make_shared<SessionView>(options, folder, std::move(problem));
  }

  const WebViewSiteOptions options;
  std::string rootProblem;  // set once at construction: every call fails with it
  std::shared_ptr<SessionView> current;
  std::shared_ptr<SignInWindow> signingIn;
};

class WebViewSite final : public room::SiteSession, public room::SessionWindows {
 public:
  explicit WebViewSite(WebViewSiteOptions givenOptions)
      : options(std::move(givenOptions)), gtkThread(std::this_thread::get_id()) {
    // The GTK side dies on the GTK thread whichever thread lets go of it last.
    const std::thread::id owner = gtkThread;
    side = std::shared_ptr<SiteSide>(new SiteSide(options), [owner](SiteSide* doomed) {
      if (std::this_thread::get_id() == owner) {
        delete doomed;
      } else {
        runOnGtkThread([doomed] { delete doomed; });
      }
    });
  }

  Result<room::RoomPage> load(const std::string& url, std::stop_token stop) override {
    return call<room::RoomPage>(options.pageLimit, stop, "页面加载",
                                [url](SessionView& view, uint64_t job, std::shared_ptr<Pending<room::RoomPage>> pending) {
                                  view.startLoad(job, url, std::move(pending));
                                });
  }

  Result<std::string> sign(const room::SignRequest& request, std::stop_token stop) override {
    if (!isStubMd5(request.stubMd5)) {
      return failure("签名失败: stub MD5 is not 32 lowercase hex digits: " + request.stubMd5, ErrorKind::Invalid);
    }
    const std::string stub = request.stubMd5;
    return call<std::string>(options.functionWait, stop, "签名",
                             [stub](SessionView& view, uint64_t job, std::shared_ptr<Pending<std::string>> pending) {
                               view.startSign(job, stub, std::move(pending));
                             });
  }

  Result<std::string> cookieHeader(const std::string& url) override {
    const std::string address = cookieAddress(url);
    if (address.empty()) return failure("cookie: not a web address", ErrorKind::Invalid);
    return call<std::string>(options.pageLimit, {}, "读取 cookie",
                             [address](SessionView& view, uint64_t, std::shared_ptr<Pending<std::string>> pending) {
                               view.fetchCookies(address, std::move(pending));
                             });
  }

  void release() override {
    runOnGtkThread([side = side] { side->view().release(); });
  }

  // Not one of the page calls: the window is a view of its own, so a room may load and sign
  // meanwhile.
  Result<room::SignInOutcome> signIn(const std::string& url, const std::string& siteUrl,
                                     std::stop_token stop) override {
    if (std::this_thread::get_id() == gtkThread) return failure("不能在界面线程上等待登录");
    if (stop.stop_requested()) return connectCancelled();
    if (webHost(url).empty()) return failure("登录: bad page address " + url, ErrorKind::Invalid);
    const std::string address = cookieAddress(siteUrl);
    if (address.empty()) return failure("登录: bad site address " + siteUrl, ErrorKind::Invalid);

    const uint64_t id = ++lastSignIn;
    auto pending = std::make_shared<Pending<room::SignInOutcome>>();
    runOnGtkThread([side = side, id, url, address, pending] { side->startSignIn(id, url, address, pending); });
    if (std::optional<Result<room::SignInOutcome>> outcome = pending->waitForever(stop)) return std::move(*outcome);
    // Stopped: the call ends once the window is gone.
    auto closed = std::make_shared<Pending<bool>>();
    runOnGtkThread([side = side, id, closed] {
      side->cancelSignIn(id);
      closed->deliver(true);
    });
    (void)closed->wait(Clock::now() + kWindowCloseWait, {});
    return connectCancelled();
  }

  // Not one of the page calls either: whatever is under way on the old store fails, rather than
  // the person's sign-out waiting for it.
  Status signOut() override {
    if (std::this_thread::get_id() == gtkThread) return failure("不能在界面线程上等待退出登录");
    auto pending = std::make_shared<Pending<void>>();
    runOnGtkThread([side = side, pending] { side->signOut(pending); });
    const auto limit = std::chrono::milliseconds(kStoreReleaseWaitMilliseconds) + options.pageLimit + kGrace;
    if (std::optional<Status> outcome = pending->wait(Clock::now() + limit, {})) return std::move(*outcome);
    return failure("退出登录超时", ErrorKind::Timeout);
  }

  Result<room::RoomPage> verify(std::chrono::milliseconds wait, std::stop_token stop) override {
    return call<room::RoomPage>(
        wait, stop, "验证",
        [wait](SessionView& view, uint64_t job, std::shared_ptr<Pending<room::RoomPage>> pending) {
          view.startVerify(job, wait, std::move(pending));
        },
        Abandon::UntilDone);
  }

 private:
  // Whether a caller that gives up waits for what it started to be let go (a window to be gone).
  enum class Abandon { AndGo, UntilDone };

  // Runs `start` on the GTK thread with a new job and waits for what it delivers, within `limit`
  // (a wait for an earlier call included) and until `stop`.
  template <typename T, typename Start>
  Result<T> call(std::chrono::milliseconds limit, const std::stop_token& stop, const std::string& what, Start start,
                 Abandon abandon = Abandon::AndGo) {
    if (std::this_thread::get_id() == gtkThread) return failure("不能在界面线程上等待" + what);
    if (stop.stop_requested()) return connectCancelled();
    const auto until = Clock::now() + limit + kGrace;

    std::unique_lock turn(turnMutex);
    if (!turnChanged.wait_until(turn, stop, until, [&] { return !busy; })) {
      if (stop.stop_requested()) return connectCancelled();
      return failure("等待上一个调用结束超时", ErrorKind::Timeout);
    }
    busy = true;
    const uint64_t job = ++lastJob;
    turn.unlock();

    auto pending = std::make_shared<Pending<T>>();
    runOnGtkThread([side = side, job, pending, start] { start(side->view(), job, pending); });
    std::optional<Result<T>> outcome = pending->wait(until, stop);
    // The caller goes now; what it started is let go before the next call starts.
    if (!outcome) {
      auto abandoned = std::make_shared<Pending<bool>>();
      runOnGtkThread([side = side, job, abandoned] {
        side->view().abandon(job);
        abandoned->deliver(true);
      });
      if (abandon == Abandon::UntilDone) (void)abandoned->wait(Clock::now() + kWindowCloseWait, {});
    }

    turn.lock();
    busy = false;
    turn.unlock();
    turnChanged.notify_all();
    if (outcome) return std::move(*outcome);
    if (stop.stop_requested()) return connectCancelled();
    return failure(what + " 超时", ErrorKind::Timeout);
  }

  const WebViewSiteOptions options;
  const std::thread::id gtkThread;
  std::shared_ptr<SiteSide> side;
  std::mutex turnMutex;
  std::condition_variable_any turnChanged;
  bool busy = false;  // a page call is under way
  uint64_t lastJob = 0;
  std::atomic<uint64_t> lastSignIn{0};
};

}  // namespace

room::BrowserSite makeWebViewSite(WebViewSiteOptions options) {
  auto site = std::make_shared<WebViewSite>(std::move(options));
  return {site, site};
}

std::shared_ptr<room::SiteSession> makeWebViewSiteSession(WebViewSiteOptions options) {
  return makeWebViewSite(std::move(options)).session;
}

}  // namespace ovantra::shell
