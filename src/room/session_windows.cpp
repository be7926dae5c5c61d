// Signed in or not, and where a person signs in, decided the same for every browser session.

#include "room/session_windows.hpp"

#include <string>
#include <string_view>

namespace ovantra::room {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isIpv4OrSingleLabel(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return true;
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

bool holdsSignInCookie(std::string_view cookieHeader) {
  while (!cookieHeader.empty()) {
    const size_t end = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, end);
    cookieHeader = end == std::string_view::npos ? std::string_view() : cookieHeader.substr(end + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trimmed(pair.substr(0, equals));
    const std::string_view value = trimmed(pair.substr(equals + 1));
    // A cookie the site cleared may linger with an empty value until it expires.
    if ((name == "sessionid" || name == "sessionid_ss") && !value.empty()) return true;
  }
  return false;
}

std::string defaultSignInUrl(const std::string& liveOrigin) {
  const size_t schemeEnd = liveOrigin.find("://");
  if (schemeEnd == std::string::npos) return liveOrigin;
  const std::string scheme = liveOrigin.substr(0, schemeEnd);
  std::string_view rest = std::string_view(liveOrigin).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  std::string_view port;
  if (host.empty() || host.front() == '[') return scheme + "://" + std::string(rest) + "/";  // IPv6 keeps its host
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (isIpv4OrSingleLabel(host)) return scheme + "://" + std::string(rest) + "/";
  // The registrable domain is taken as the last two labels: the live sites are all on
  // second-level domains (douyin.com), which a public-suffix list would give the same.
  const size_t last = host.rfind('.');
  const size_t before = host.rfind('.', last - 1);
  const std::string_view domain = before == std::string_view::npos ? host : host.substr(before + 1);
  return scheme + "://www." + std::string(domain) + std::string(port) + "/";
}

}  // namespace ovantra::room
