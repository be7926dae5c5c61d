#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/cookie_file.hpp"
#include "net/curl_ca.hpp"
#include "platform/trust_store.hpp"
#include "room/header_text.hpp"
#include "room/room.hpp"
#include "room/site_session.hpp"

namespace ovantra::room {
namespace {

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<RoomPage*>(user)->body.append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* page = static_cast<RoomPage*>(user);
  std::string_view header(data, size * count);
  // Every response (redirects, 1xx, a proxy's CONNECT answer) starts with its status line; only
  // the cookies of the last one count.
  if (header.substr(0, 5) == "HTTP/") {
    page->setCookies.clear();
  } else if (header.size() > 11 && strncasecmp(header.data(), "set-cookie:", 11) == 0) {
    page->setCookies.emplace_back(trimmed(header.substr(11)));
  }
  return size * count;
}

// Aborts a transfer once a stop is requested (curl asks about every second, and at every chunk).
int abortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

Result<RoomPage> fetchPage(const std::string& url, const Endpoints& endpoints, const std::string& userAgent,
                           const std::string& siteCookies, std::stop_token stop) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Error{"cannot create an HTTP client"};
  CURL* curl = handle.get();

  std::optional<net::ExtraCertificates> extra;
  if (!endpoints.extraCaFile.empty()) {
    Result<net::ExtraCertificates> loaded = net::loadExtraCertificates(endpoints.extraCaFile);
    if (!loaded) return loaded.error();
    extra.emplace(std::move(loaded).value());
  }
  std::string cookie = "Cookie: __ac_nonce=" + endpoints.acNonce;
  if (!siteCookies.empty()) cookie += "; " + siteCookies;
  std::string accept = std::string("Accept: ") + kPageAccept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const std::string& header : {accept, cookie}) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) return Error{"cannot build the room page request"};
    headers.release();
    headers.reset(appended);
  }

  RoomPage page;
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode, decoded on the fly
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_NOSIGNAL, 1L);
  // A page that never comes must not hold up the streamer's Connect (nor a reconnect).
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(kPageConnectLimit.count()));
  set(CURLOPT_TIMEOUT, static_cast<long>(kPageRequestLimit.count()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &abortWhenStopped);
  set(CURLOPT_XFERINFODATA, &stop);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (Status trusted = platform::useSystemTrust(curl); !trusted) return trusted.error();
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, &page);
  set(CURLOPT_HEADERFUNCTION, &collectHeader);
  set(CURLOPT_HEADERDATA, &page);
  if (extra) {
    set(CURLOPT_SSL_CTX_FUNCTION, &net::addExtraCertificates);
    set(CURLOPT_SSL_CTX_DATA, &*extra);
  }
  if (setup != CURLE_OK) return Error{std::string("cannot build the room page request: ") + curl_easy_strerror(setup)};

  CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_ABORTED_BY_CALLBACK) return connectCancelled();
  if (result != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    return Error{text, static_cast<int>(result),
                 result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Failed};
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
  return page;
}

class PlainSiteSession final : public SiteSession {
 public:
  explicit PlainSiteSession(PlainSiteOptions options) : options(std::move(options)) {}

  Result<RoomPage> load(const std::string& url, std::stop_token stop) override {
    Result<std::string> cookies = cookieHeader(url);
    if (!cookies) return cookies.error();
    return fetchPage(url, options.endpoints, options.userAgent, cookies.value(), stop);
  }

  Result<std::string> sign(const SignRequest& request, std::stop_token stop) override {
    if (!options.signer) return Error{"推送地址无法签名: 没有可用的签名方式"};
    return options.signer(request, stop);
  }

  Result<std::string> cookieHeader(const std::string& url) override {
    if (options.cookieFile.empty()) return std::string();
    // Read at every use: the streamer may export a fresh file while the program runs, and the
    // file's checks must hold at the time it is read.
    Result<net::CookieJar> jar = net::readCookieFile(options.cookieFile, std::chrono::system_clock::now());
    if (!jar) return jar.error();
    return jar.value().headerFor(url);
  }

  void release() override {}

 private:
  PlainSiteOptions options;
};

class CookieFileOverBrowser final : public SiteSession {
 public:
  CookieFileOverBrowser(std::shared_ptr<SiteSession> browser, std::string cookieFile)
      : browser(std::move(browser)), cookieFile(std::move(cookieFile)) {}

  Result<RoomPage> load(const std::string& url, std::stop_token stop) override { return browser->load(url, stop); }
  Result<std::string> sign(const SignRequest& request, std::stop_token stop) override {
    return browser->sign(request, stop);
  }
  void release() override { browser->release(); }

  Result<std::string> cookieHeader(const std::string& url) override {
    Result<net::CookieJar> jar = net::readCookieFile(cookieFile, std::chrono::system_clock::now());
    if (!jar) return jar.error();
    Result<std::string> theirs = browser->cookieHeader(url);
    if (!theirs) return theirs.error();
    std::string header = jar.value().headerFor(url);
    std::vector<std::string_view> names;
    forEachPair(header, [&](std::string_view name, std::string_view) { names.push_back(name); });
    std::string merged = header;
    forEachPair(theirs.value(), [&](std::string_view name, std::string_view pair) {
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
      if (!merged.empty()) merged += "; ";
      merged += pair;
    });
    return merged;
  }

 private:
  // Calls `visit(name, "name=value")` for each pair of a Cookie header value.
  template <typename Visit>
  static void forEachPair(std::string_view header, Visit visit) {
    while (!header.empty()) {
      const size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      if (!pair.empty()) visit(pair.substr(0, pair.find('=')), pair);
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    }
  }

  std::shared_ptr<SiteSession> browser;
  std::string cookieFile;
};

}  // namespace

std::shared_ptr<SiteSession> makePlainSiteSession(PlainSiteOptions options) {
  return std::make_shared<PlainSiteSession>(std::move(options));
}

std::shared_ptr<SiteSession> withCookieFile(std::shared_ptr<SiteSession> browser, std::string cookieFile) {
  return std::make_shared<CookieFileOverBrowser>(std::move(browser), std::move(cookieFile));
}

}  // namespace ovantra::room
