#include "shell/webview_site_session.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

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

#include "shell/sign_script.hpp"

namespace ovantra::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr guint kPollMilliseconds = 150;
// The GTK side keeps the limits and says what was missing when one runs out; the caller waits
// this much longer, so that it hears that reason rather than a bare timeout of its own.
constexpr std::chrono::milliseconds kGrace{2000};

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
};

// The GTK side: made, used and destroyed on the GTK thread only.
class SessionView : public std::enable_shared_from_this<SessionView> {
 public:
  explicit SessionView(const WebViewSiteOptions& options) : options(options) {
    prepareStore();
    if (problem.empty()) {
      const std::string data = options.storeDir + "/data";
      const std::string cache = options.storeDir + "/cache";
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
      const std::string cookieFile = options.storeDir + "/cookies.sqlite";
      webkit_cookie_manager_set_persistent_storage(cookies, cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The disk cache keeps the site's scripts between sessions, as a returning browser has them;
    // the room page itself comes without validators, so it is asked for at every load.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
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
    endLoad(Unload::No);
    endSign();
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
  }

  void release() {
    endOperations();
    pageLoaded = false;
    webkit_web_view_load_uri(view, "about:blank");
  }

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

  struct Token {
    std::weak_ptr<SessionView> view;
    uint64_t job;
  };

  void prepareStore() {
    if (options.storeDir.empty()) {
      problem = "no website-data folder";
      return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(options.storeDir, ignored);
    // The store holds the account's session: nobody else on the machine may read it.
    if (::chmod(options.storeDir.c_str(), 0700) != 0) {
      problem = "cannot make the website-data folder " + options.storeDir + ": " + std::strerror(errno);
    }
  }

  void endOperations() {
    endLoad(Unload::No);
    endSign();
  }

  // Hands the load's outcome to its caller. A page that came stays; after a failure the view
  // goes to about:blank, so that nothing of a half-loaded page runs on.
  void finishLoad(Result<room::RoomPage> result) {
    if (!loading) return;
    const bool loaded = result.ok();
    loading->pending->deliver(std::move(result));
    endLoad(loaded ? Unload::No : Unload::Yes);
    pageLoaded = loaded;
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
    room::RoomPage page;
    page.status = static_cast<long>(loading->httpStatus);
    // WebKit hands over a main resource that came with no body (the service's HTTP 444 among
    // them) as one NUL byte, never as nothing; only a response that announced one byte has it.
    const bool noBody = length == 1 && bytes != nullptr && bytes[0] == '\0' && loading->contentLength != 1;
    if (bytes != nullptr && !noBody) page.body.assign(reinterpret_cast<const char*>(bytes), length);
    finishLoad(std::move(page));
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

  static bool isCancelled(const GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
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
    std::string header;
    for (GList* item = list; item != nullptr; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      const char* name = soup_cookie_get_name(cookie);
      const char* value = soup_cookie_get_value(cookie);
      if (name == nullptr || *name == '\0') continue;
      if (!header.empty()) header += "; ";
      header += std::string(name) + "=" + (value != nullptr ? value : "");
    }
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

  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<SessionView*>(data);
    self->finishLoad(failure("网页进程意外结束"));
    self->finishSign(failure("网页进程意外结束"));
    self->pageLoaded = false;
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
  bool pageLoaded = false;  // a load brought a page, and it has not been let go since
};

class WebViewSiteSession final : public room::SiteSession {
 public:
  explicit WebViewSiteSession(WebViewSiteOptions givenOptions)
      : options(std::move(givenOptions)), gtkThread(std::this_thread::get_id()) {
    // The view dies on the GTK thread whichever thread lets go of it last.
    const std::thread::id owner = gtkThread;
    view = std::shared_ptr<SessionView>(new SessionView(options), [owner](SessionView* doomed) {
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
    runOnGtkThread([view = view] { view->release(); });
  }

 private:
  // Runs `start` on the GTK thread with a new job and waits for what it delivers, within `limit`
  // (a wait for an earlier call included) and until `stop`.
  template <typename T, typename Start>
  Result<T> call(std::chrono::milliseconds limit, const std::stop_token& stop, const std::string& what, Start start) {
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
    runOnGtkThread([view = view, job, pending, start] { start(*view, job, pending); });
    std::optional<Result<T>> outcome = pending->wait(until, stop);
    // The caller goes now; what it started is let go before the next call starts.
    if (!outcome) runOnGtkThread([view = view, job] { view->abandon(job); });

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
  std::shared_ptr<SessionView> view;
  std::mutex turnMutex;
  std::condition_variable_any turnChanged;
  bool busy = false;  // a call is under way
  uint64_t lastJob = 0;
};

}  // namespace

std::shared_ptr<room::SiteSession> makeWebViewSiteSession(WebViewSiteOptions options) {
  return std::make_shared<WebViewSiteSession>(std::move(options));
}

}  // namespace ovantra::shell
