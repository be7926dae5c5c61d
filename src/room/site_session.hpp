#pragma once
// The live site as a room reaches it: the site session. It loads the room's page once per attempt
// and keeps it loaded from the room's resolution to its signing; it signs the push address with
// the page's own script; it knows every cookie the site has given it (a signed-in account's
// among them). The backends: the plain one here (libcurl, cookies from a cookies.txt file), and
// browser engines with a profile of their own, which the shell hands in.
//
// Cookies are secrets: they go only into the requests of the room (its page and its push
// handshake), never into a log line, an error, an event or the page.
//
// A room calls a session from its connecting thread, one call at a time; a session outlives the
// rooms that use it. Every call that may wait gives up promptly, with an error of kind Cancelled,
// once `stop` is requested.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "room/signer.hpp"

namespace ovantra::room {

// The browser the current profile presents: the room page request, the push handshake and the
// site session's views all carry this one identity (the service compares them).
inline constexpr const char* kCurrentUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/143.0.0.0 Safari/537.36";


// The room page as the site sent it: the main resource's status and body as received (not the
// document a browser made of it).
struct RoomPage {
  long status = 0;
  std::string body;
  std::vector<std::string> setCookies;  // of the last response; browsers keep theirs themselves
};

class SiteSession {
 public:
  virtual ~SiteSession() = default;
  // Loads `url` and keeps it loaded until release() (or the next load).
  virtual Result<RoomPage> load(const std::string& url, std::stop_token stop) = 0;
  // The signature of the loaded page's script over `request.stubMd5`.
  virtual Result<std::string> sign(const SignRequest& request, std::stop_token stop) = 0;
  // The Cookie header value the session would send to `url` ("a=1; b=2"); empty: none.
  virtual Result<std::string> cookieHeader(const std::string& url) = 0;
  // Lets the loaded page go.
  virtual void release() = 0;
};

// What a loaded room page means, decided in one place.
enum class PageOutcome {
  Room,          // it carries the room's internal id
  Refused,       // an empty answer, or an error status (the service's HTTP 444 among them)
  NotLive,       // the site's page for a room that does not exist or is not live
  Verification,  // anything else: the site wants a person to prove themselves first
};
PageOutcome classifyRoomPage(const RoomPage& page);
// The reason the streamer reads for an outcome other than Room: "请求被拒绝 (HTTP 444)",
// "直播间不存在或未开播", "需要验证".
Error pageOutcomeError(PageOutcome outcome, const RoomPage& page);

// The plain backend: one libcurl GET per load, with the fixed Accept header, `userAgent`, and a
// Cookie header of the fixed `__ac_nonce` value followed by the cookie file's cookies for the
// page; signing is left to `signer`.
struct PlainSiteOptions {
  Endpoints endpoints;
  std::string userAgent;
  // A Netscape cookies.txt file (see net/cookie_file.hpp), read and checked at every use; empty:
  // none. A file that cannot be used fails the load and the cookie header with its reason.
  std::string cookieFile;
  Signer signer;  // empty: pushes cannot be signed
};
std::shared_ptr<SiteSession> makePlainSiteSession(PlainSiteOptions options);

// A browser's session whose cookie header also carries a cookies.txt file's cookies for the
// address (read and checked at every use, as the plain session reads it): the file's first, then
// the browser's of other names. The file is the streamer's explicit choice, so its cookie wins
// over the browser's of the same name. The page load and the signing are the browser's.
std::shared_ptr<SiteSession> withCookieFile(std::shared_ptr<SiteSession> browser, std::string cookieFile);

}  // namespace ovantra::room
