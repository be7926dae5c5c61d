#pragma once
// The request values of the push connection under each wire profile: the push address, the
// browser identities, the host list, a pasted push address, and the words for a refusal.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "room/site_session.hpp"  // kCurrentUserAgent

namespace ovantra::room {

// The push hosts to try, in order: the endpoints' own list when set, else the profile's.
std::vector<std::string> pushHosts(const Endpoints& endpoints);

// The push address of the legacy profile (host = the first of pushHosts).
std::string buildLegacyPushUrl(const Endpoints& endpoints, const std::string& internalRoomId);

// The push address of the current profile on `host`.
std::string buildCurrentPushUrl(const std::string& host, const std::string& liveOrigin,
                                const std::string& internalRoomId, const std::string& userUniqueId,
                                const std::string& signature);

// `text` with everything but the characters a browser's encodeURI leaves alone percent-encoded
// (so spaces become %20 and "(", ";", "/" stay), as the page's script encodes browser_version.
std::string encodeUri(std::string_view text);

// The visitor id a room page carries: the digits of the first `user_unique_id\":\"<digits>\"`.
std::optional<std::string> findUserUniqueId(std::string_view body);

// The values taken from a push address the streamer copied from a browser. A signature holds only
// together with the visitor id and the room it was made for.
struct GivenPushAddress {
  std::string roomId;
  std::string userUniqueId;
  std::string signature;
};
// Error when the text is not a wss address of the push path, or lacks one of the three values.
Result<GivenPushAddress> parseGivenPushUrl(std::string_view url);

// "直播服务拒绝连接: DEVICE_BLOCKED (415)": the service's own reason from the handshake-msg and
// handshake-status headers of a refused upgrade; "直播服务拒绝连接: HTTP <status>" without them.
std::string describeRefusal(unsigned httpStatus, std::string_view handshakeStatus, std::string_view handshakeMessage);

}  // namespace ovantra::room
