#include "net/cookie_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>

#include "platform/files.hpp"

namespace ovantra::net {
namespace {

// Every error about the content names the line by its number and says what is wrong in words of
// its own: the line holds secrets, so none of its text goes into the message.
Error badLine(size_t lineNumber, std::string_view problem) {
  return Error{"line " + std::to_string(lineNumber) + ": " + std::string(problem), 0, ErrorKind::Invalid};
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), asciiLower);
  return lowered;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (asciiLower(c) >= 'a' && asciiLower(c) <= 'f'); }

// curl writes TRUE and FALSE and reads them without regard to case; so do we.
std::optional<bool> parseFlag(std::string_view field) {
  if (equalsIgnoringCase(field, "TRUE")) return true;
  if (equalsIgnoringCase(field, "FALSE")) return false;
  return std::nullopt;
}

// Seconds since 1970; a count too large for 64 bits is some time far beyond any `now`.
std::optional<int64_t> parseExpiry(std::string_view field) {
  if (field.empty()) return std::nullopt;
  int64_t seconds = 0;
  for (char c : field) {
    if (!isDigit(c)) return std::nullopt;
    int digit = c - '0';
    if (seconds > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      seconds = std::numeric_limits<int64_t>::max();
    } else {
      seconds = seconds * 10 + digit;
    }
  }
  return seconds;
}

// What could end or split the header line, or end the cookie, has no place in a name or value:
// control characters (a CR or LF would start a header of its own), and ";" (the next cookie).
bool fitsInCookieHeader(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == ';';
  });
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::vector<std::string_view> splitOnTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

struct CookieLine {
  Cookie cookie;
  int64_t expiry = 0;  // seconds since 1970; 0 for a session cookie
};

Result<CookieLine> parseCookieLine(std::string_view line, size_t lineNumber, bool httpOnly) {
  std::vector<std::string_view> fields = splitOnTabs(line);
  if (fields.size() != 7) {
    return badLine(lineNumber, "expected 7 tab-separated fields, found " + std::to_string(fields.size()));
  }
  CookieLine parsed;
  Cookie& cookie = parsed.cookie;
  cookie.httpOnly = httpOnly;
  std::string_view domain = fields[0];
  bool leadingDot = !domain.empty() && domain.front() == '.';
  if (leadingDot) domain.remove_prefix(1);
  if (domain.empty()) return badLine(lineNumber, "the domain is empty");
  cookie.domain = lowerAscii(domain);

  std::optional<bool> includeSubdomains = parseFlag(fields[1]);
  if (!includeSubdomains) return badLine(lineNumber, "the include-subdomains field is neither TRUE nor FALSE");
  cookie.hostOnly = !*includeSubdomains && !leadingDot;

  // A browser gives a cookie without a usable path the path of the page that set it; that page
  // is not in the file, and guessing "/" would send the cookie further than it was meant to go.
  if (fields[2].empty() || fields[2].front() != '/') return badLine(lineNumber, "the path does not start with /");
  cookie.path = std::string(fields[2]);

  std::optional<bool> secure = parseFlag(fields[3]);
  if (!secure) return badLine(lineNumber, "the secure field is neither TRUE nor FALSE");
  cookie.secure = *secure;

  std::optional<int64_t> expiry = parseExpiry(fields[4]);
  if (!expiry) return badLine(lineNumber, "the expiry is not a whole number of seconds");
  parsed.expiry = *expiry;

  if (fields[5].empty() && fields[6].empty()) return badLine(lineNumber, "the cookie has neither a name nor a value");
  if (!fitsInCookieHeader(fields[5]) || fields[5].find('=') != std::string_view::npos) {
    return badLine(lineNumber, "the cookie name holds a character a Cookie header cannot carry");
  }
  if (!fitsInCookieHeader(fields[6])) {
    return badLine(lineNumber, "the cookie value holds a character a Cookie header cannot carry");
  }
  cookie.name = std::string(fields[5]);
  cookie.value = std::string(fields[6]);
  return parsed;
}

// The parts of an address that decide which cookies go with it.
struct CookieTarget {
  std::string host;  // lower case, without brackets
  bool hostIsIpAddress = false;
  std::string path;  // starts with "/"; no query, no fragment
  bool secure = false;
};

// WHATWG URL's "ends in a number": such a host is parsed as an IPv4 address (127.1 and 0x7f.1
// included), so it must never domain-match, whatever inet_pton would say of its spelling.
bool endsInANumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), isDigit)) return true;
  if (last.size() >= 2 && last[0] == '0' && asciiLower(last[1]) == 'x') {
    return std::all_of(last.begin() + 2, last.end(), isHexDigit);
  }
  return false;
}

std::optional<CookieTarget> parseTarget(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  CookieTarget target;
  std::string scheme = lowerAscii(url.substr(0, schemeEnd));
  if (scheme == "https" || scheme == "wss") {
    target.secure = true;
  } else if (scheme != "http" && scheme != "ws") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path;
  if (authorityEnd != std::string_view::npos && rest[authorityEnd] == '/') {
    path = rest.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
  }
  target.path = path.empty() ? "/" : std::string(path);

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    target.hostIsIpAddress = true;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  target.host = lowerAscii(host);
  if (endsInANumber(target.host)) target.hostIsIpAddress = true;
  return target;
}

// RFC 6265 section 5.1.3, with the host-only rule of section 5.4.
bool domainMatches(const Cookie& cookie, const CookieTarget& target) {
  if (target.host == cookie.domain) return true;
  if (cookie.hostOnly || target.hostIsIpAddress) return false;
  const std::string& host = target.host;
  const std::string& domain = cookie.domain;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 section 5.1.4: "/a" matches "/a" and "/a/b", but not "/ab".
bool pathMatches(const std::string& cookiePath, const std::string& requestPath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.size() < cookiePath.size() || requestPath.compare(0, cookiePath.size(), cookiePath) != 0) {
    return false;
  }
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

Result<CookieJar> CookieJar::parse(std::string_view text, std::chrono::system_clock::time_point now) {
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // Editors on Windows may leave a byte order mark before the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  CookieJar jar;
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) continue;

    // curl marks HttpOnly cookies this way, so that older readers take the line for a comment.
    constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
    bool httpOnly = line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix;
    if (httpOnly) {
      line.remove_prefix(kHttpOnlyPrefix.size());
    } else if (line.front() == '#') {
      continue;
    }

    Result<CookieLine> parsed = parseCookieLine(line, lineNumber, httpOnly);
    if (!parsed) return parsed.error();
    if (parsed.value().expiry != 0 && parsed.value().expiry < nowSeconds) continue;

    Cookie& cookie = parsed.value().cookie;
    auto sameCookie = [&](const Cookie& kept) {
      return std::tie(kept.name, kept.domain, kept.hostOnly, kept.path) ==
             std::tie(cookie.name, cookie.domain, cookie.hostOnly, cookie.path);
    };
    auto earlier = std::find_if(jar.entries.begin(), jar.entries.end(), sameCookie);
    if (earlier != jar.entries.end()) {
      *earlier = std::move(cookie);
    } else {
      jar.entries.push_back(std::move(cookie));
    }
  }
  return jar;
}

std::string CookieJar::headerFor(std::string_view url) const {
  std::optional<CookieTarget> target = parseTarget(url);
  if (!target) return {};
  std::vector<const Cookie*> matching;
  for (const Cookie& cookie : entries) {
    if (cookie.secure && !target->secure) continue;
    if (!domainMatches(cookie, *target) || !pathMatches(cookie.path, target->path)) continue;
    matching.push_back(&cookie);
  }
  // File order stands in for the creation times that RFC 6265 uses to order equal path lengths.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string header;
  for (const Cookie* cookie : matching) {
    if (!header.empty()) header += "; ";
    // A cookie without a name is sent as its value alone, as browsers do.
    if (!cookie->name.empty()) header += cookie->name + "=";
    header += cookie->value;
  }
  return header;
}

Result<CookieJar> readCookieFile(const std::string& path, std::chrono::system_clock::time_point now) {
  return readCookieFile(path, now, platform::currentUser());
}

Result<CookieJar> readCookieFile(const std::string& path, std::chrono::system_clock::time_point now,
                                 const platform::UserId& requiredOwner) {
  Result<std::string> text = platform::readOwnerOnlyFile(path, kMaxCookieFileBytes, "cookie file", requiredOwner);
  if (!text) return text.error();
  Result<CookieJar> jar = CookieJar::parse(text.value(), now);
  if (!jar) {
    Error error = jar.error();
    error.message = "cookie file " + path + ": " + error.message;
    return error;
  }
  return jar;
}

}  // namespace ovantra::net
