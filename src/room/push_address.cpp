#include "room/push_address.hpp"

#include <cstring>

namespace ovantra::room {
namespace {

// internal_ext and cursor: the values the 2023 web client sent; the service still takes them.
std::string internalExt(const std::string& id) {
  return "internal_src:dim|wss_push_room_id:" + id + "|wss_push_did:" + id +
         "|dim_log_id:202302171547011A160A7BAA76660E13ED|fetch_time:1676620021641|seq:1"
         "|wss_info:0-1676620021641-0-0|wrds_kvs:WebcastRoomStatsMessage-1676620020691146024"
         "_WebcastRoomRankMessage-1676619972726895075_AudienceGiftSyncData-1676619980834317696"
         "_HighlightContainerSyncData-2";
}
constexpr const char* kCursor = "t-1676620021641_r-1_d-1_u-1_h-1";
constexpr std::string_view kPushPath = "/webcast/im/push/v2/";

std::optional<std::string> digitsAfter(std::string_view body, std::string_view prefix) {
  size_t from = 0;
  while ((from = body.find(prefix, from)) != std::string_view::npos) {
    size_t start = from + prefix.size(), end = start;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    if (end > start && body.substr(end, 2) == "\\\"") return std::string(body.substr(start, end - start));
    from += 1;
  }
  return std::nullopt;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> pushHosts(const Endpoints& endpoints) {
  std::string_view list = endpoints.pushHost;
  if (list.empty()) list = endpoints.wire == WireProfile::Legacy ? kPushHost : kCurrentPushHosts;
  std::vector<std::string> hosts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view host = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (!host.empty()) hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

std::string buildLegacyPushUrl(const Endpoints& endpoints, const std::string& id) {
  std::vector<std::string> hosts = pushHosts(endpoints);
  const std::string host = hosts.empty() ? kPushHost : hosts.front();
  return "wss://" + host +
         "/webcast/im/push/v2/?app_name=douyin_web&version_code=180800&webcast_sdk_version=1.3.0"
         "&update_version_code=1.3.0&compress=gzip&internal_ext=" +
         internalExt(id) + "&cursor=" + kCursor + "&host=" + endpoints.liveOrigin +
         "&aid=6383&live_id=1&did_rule=3&debug=false&endpoint=live_pc&support_wrds=1"
         "&im_path=/webcast/im/fetch/&user_unique_id=" +
         id +
         "&device_platform=web&cookie_enabled=true&screen_width=1440&screen_height=900&browser_language=zh"
         "&browser_platform=MacIntel&browser_name=Mozilla&browser_version=5.0%20(Macintosh;%20Intel%20Mac%20OS"
         "%20X%2010_15_7)%20AppleWebKit/537.36%20(KHTML,%20like%20Gecko)%20Chrome/110.0.0.0%20Safari/537.36"
         "&browser_online=true&tz_name=Asia/Shanghai&identity=audience&room_id=" +
         id + "&heartbeatDuration=0&signature=" + endpoints.pushSignature;
}

std::string buildCurrentPushUrl(const std::string& host, const std::string& liveOrigin, const std::string& id,
                                const std::string& userUniqueId, const std::string& signature) {
  std::string_view agent = kCurrentUserAgent;
  agent.remove_prefix(std::strlen("Mozilla/"));
  return "wss://" + host + std::string(kPushPath) +
         "?app_name=douyin_web&version_code=180800&webcast_sdk_version=1.0.15&update_version_code=1.0.15"
         "&compress=gzip&device_platform=web&cookie_enabled=true"
         "&screen_width=1920&screen_height=1080&browser_language=zh-CN&browser_platform=Win32"
         "&browser_name=Mozilla&browser_version=" +
         encodeUri(agent) + "&browser_online=true&tz_name=Asia/Shanghai&cursor=" + kCursor +
         "&internal_ext=" + internalExt(id) + "&host=" + liveOrigin +
         "&aid=6383&live_id=1&did_rule=3&endpoint=live_pc&support_wrds=1&user_unique_id=" + userUniqueId +
         "&im_path=/webcast/im/fetch/&identity=audience&need_persist_msg_count=15&insert_task_id=&live_reason="
         "&room_id=" +
         id + "&heartbeatDuration=0&signature=" + signature;
}

std::string encodeUri(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("-_.!~*'();/?:@&=+$,#", c) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::optional<std::string> findUserUniqueId(std::string_view body) {
  return digitsAfter(body, R"(user_unique_id\":\")");
}

Result<GivenPushAddress> parseGivenPushUrl(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  const Error bad{"粘贴的推送地址无效：需要以 wss:// 开头、路径为 /webcast/im/push/v2/ 的完整地址"};
  if (url.substr(0, kScheme.size()) != kScheme) return bad;
  size_t question = url.find('?');
  size_t slash = url.find('/', kScheme.size());
  if (question == std::string_view::npos || slash == std::string_view::npos || slash > question) return bad;
  if (url.substr(slash, question - slash) != kPushPath) return bad;
  std::string_view query = url.substr(question + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  GivenPushAddress given;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq), value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // The first occurrence of a key counts, as for the service's own parser of repeated keys.
    if (key == "room_id" && given.roomId.empty()) given.roomId = value;
    if (key == "user_unique_id" && given.userUniqueId.empty()) given.userUniqueId = value;
    if (key == "signature" && given.signature.empty()) given.signature = value;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!allDigits(given.roomId)) return Error{"粘贴的推送地址缺少 room_id"};
  if (!allDigits(given.userUniqueId)) return Error{"粘贴的推送地址缺少 user_unique_id"};
  if (given.signature.empty()) return Error{"粘贴的推送地址缺少 signature"};
  // The signature goes back into an address we build: keep it to the characters it can hold.
  for (char c : given.signature) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '%' || c == '~';
    if (!ok) return Error{"粘贴的推送地址的 signature 含有无效字符"};
  }
  return given;
}

std::string describeRefusal(unsigned httpStatus, std::string_view rawStatus, std::string_view rawMessage) {
  // The service's words go to the console and the page: printable ASCII only, and not too many.
  auto printable = [](std::string_view value) {
    std::string kept;
    for (char c : value.substr(0, 120)) kept += (c >= 0x20 && c < 0x7f) ? c : '?';
    return kept;
  };
  const std::string handshakeStatus = printable(rawStatus), handshakeMessage = printable(rawMessage);
  std::string text = "直播服务拒绝连接: ";
  if (!handshakeMessage.empty()) {
    text += handshakeMessage;
    if (!handshakeStatus.empty()) text += " (" + std::string(handshakeStatus) + ")";
  } else if (!handshakeStatus.empty()) {
    text += "handshake-status " + std::string(handshakeStatus) + " (HTTP " + std::to_string(httpStatus) + ")";
  } else {
    text += "HTTP " + std::to_string(httpStatus);
  }
  return text;
}

}  // namespace ovantra::room
