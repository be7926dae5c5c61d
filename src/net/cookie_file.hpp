#pragma once
// Cookies from a Netscape cookies.txt file (the format curl, wget and the browser export add-ons
// write), and the Cookie header a browser would send with them to a given address.
//
// Cookies are secrets: no error made here carries a cookie's name, value or the text of a line.
// A malformed line is named by its number; a file is named by its path.
//
// The file is checked each time it is read, before anything in it is used: it must be a regular
// file, belong to the user running the program, be neither readable nor writable by other users
// (Linux: mode & 077 == 0; Windows: no access entry for another account than the owner, the
// system and the administrators) and be at most kMaxCookieFileBytes long. A symbolic link is followed:
// the checks apply to the file it ends at, which is the very file read (they are made on the
// open descriptor), so a link kept elsewhere to a private file works and a link to a file that
// others can read is refused like that file.
//
// A CookieJar is immutable once read and may be used from any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace ovantra::net {

inline constexpr std::size_t kMaxCookieFileBytes = 1024 * 1024;

struct Cookie {
  std::string domain;     // lower case, without the leading dot
  bool hostOnly = true;   // sent to exactly `domain`, never to the hosts below it
  std::string path;       // starts with "/"
  bool secure = false;    // sent over https and wss only
  bool httpOnly = false;  // kept for completeness: our clients are not scripts, so it limits nothing
  std::string name;
  std::string value;
};

class CookieJar {
 public:
  // Reads the text of a cookies.txt file. Entries that expired before `now` are left out (an
  // expiry of 0 marks a session cookie, which is kept); a later line with the same name, domain
  // and path replaces an earlier one, as a browser's store would. A malformed line is an
  // ErrorKind::Invalid error that names its line number.
  static Result<CookieJar> parse(std::string_view text, std::chrono::system_clock::time_point now);

  // The Cookie header value ("a=1; b=2") a browser would send to `url` (https, http, wss or ws),
  // following RFC 6265 section 5.4: the cookies whose domain and path match the address, secure
  // ones only over https and wss, longer paths first and file order among equal lengths. Empty
  // when no cookie matches or the address cannot carry cookies (another scheme, no host).
  // Public suffixes are not consulted: a browser never stores a cookie for one, and an exported
  // file holds what a browser stored.
  std::string headerFor(std::string_view url) const;

  const std::vector<Cookie>& cookies() const { return entries; }

 private:
  std::vector<Cookie> entries;  // in file order
};

// Reads the cookie file at `path`, checking it first as described at the top. A file that
// cannot be opened or read is an ErrorKind::Failed error (with errno as its code); a file that
// fails a check or holds a malformed line is ErrorKind::Invalid.
Result<CookieJar> readCookieFile(const std::string& path, std::chrono::system_clock::time_point now);

// The same, with the user the file must belong to given (the overload above passes the current
// user),
// so that a test can check the owner rule without a second account.
Result<CookieJar> readCookieFile(const std::string& path, std::chrono::system_clock::time_point now,
                                 const platform::UserId& requiredOwner);

}  // namespace ovantra::net
