#pragma once
// The site session's windows: where a person signs in to the site, or passes the verification the
// site asks of them, in the session's own browser (so the cookies the site sets are the
// session's). Only the browser sessions have them; the plain session has none.
//
// Cookies are secrets: nothing here hands one out. Signed in means that the session holds a
// sign-in cookie (sessionid or sessionid_ss) for the site; that is decided from the cookie's name.
//
// Threads: every call may come from any thread but a backend's own UI thread (the GTK thread of
// the web view, where waiting would freeze the window); such a call fails at once. Each call
// waits until its window is done, or `stop` is requested (then the window closes and the call
// fails with an error of kind Cancelled). One window of each kind at a time.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "room/site_session.hpp"

namespace ovantra::room {

// The window titles a person sees.
inline constexpr const char* kSignInTitle = "登录抖音";
inline constexpr const char* kVerificationTitle = "请完成验证";
// The reason an attempt fails with when the person closed the verification window, or it ran out.
inline constexpr const char* kVerificationUnfinished = "验证未完成";

struct SignInOutcome {
  bool signedIn = false;  // false: the person closed the window first
  std::string name;       // the account's name as the site's page shows it; empty: none could be read
};

class SessionWindows {
 public:
  virtual ~SessionWindows() = default;

  // Shows `url` (the site's sign-in page) in a window titled kSignInTitle, and waits until the
  // session holds a sign-in cookie for `siteUrl` (the window then closes by itself, once the
  // page the site went on to has had a moment to show the account's name), or until the person
  // closes the window. A second sign-in while one is open fails at once.
  virtual Result<SignInOutcome> signIn(const std::string& url, const std::string& siteUrl, std::stop_token stop) = 0;

  // Forgets the account and every other cookie: the session moves to a fresh store, and the old
  // one is deleted from disk once the browser has let go of it (rows cleared in place would leave
  // the cookie in the database's free pages). A page loaded in the session is let go.
  virtual Status signOut() = 0;

  // The page the last load() brought, which asked for verification, shown in a window titled
  // kVerificationTitle. Waits up to `wait` for the page to become the room page (classifyRoomPage
  // says Room), and gives that page; it then stays loaded for sign() as a load()'s page does.
  // The person closing the window, and `wait` running out, fail with kVerificationUnfinished.
  virtual Result<RoomPage> verify(std::chrono::milliseconds wait, std::stop_token stop) = 0;
};

// A browser's site session and its windows: one object behind both.
struct BrowserSite {
  std::shared_ptr<SiteSession> session;
  std::shared_ptr<SessionWindows> windows;
};

// Whether a Cookie header value ("a=1; b=2") holds a sign-in cookie. Only the names are looked at.
bool holdsSignInCookie(std::string_view cookieHeader);

// The sign-in page for a live origin: the site's home page on the origin's registrable domain
// ("https://live.douyin.com" gives "https://www.douyin.com/"); an origin that is an IP address or
// a single label keeps its own host ("https://127.0.0.1:8443" gives "https://127.0.0.1:8443/").
std::string defaultSignInUrl(const std::string& liveOrigin);

}  // namespace ovantra::room
