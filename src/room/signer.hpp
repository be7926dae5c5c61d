#pragma once
// The signature of a push address. The service accepts a push connection only with a signature
// made by the live site's own script over the MD5 of a "stub" text (room, visitor id and fixed
// client values). A browser's site session signs with the loaded page itself (site_session.hpp);
// the plain session asks a Signer: a fixed value, or one the streamer pasted.
//
// A Signer may block for a long time (a page load). It must give up promptly, with an error,
// once `stop` is requested: a Disconnect does not wait out a signing. Signers are called from
// the room's connecting thread, at most one call per room at a time.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::room {

struct SignRequest {
  std::string pageUrl;    // the room page whose script makes the signature
  std::string userAgent;  // the browser identity the room's other requests carry
  std::string stubMd5;    // 32 lowercase hex digits: the MD5 of pushStub(...)
};

// The signature (the `X-Bogus` value of the site's frontierSign), or why there is none.
using Signer = std::function<Result<std::string>(const SignRequest& request, std::stop_token stop)>;

// Always `value`.
Signer fixedSigner(std::string value);

// The text the site's script signs: 13 fixed-order fields with the internal room id and the
// visitor's user_unique_id.
std::string pushStub(std::string_view internalRoomId, std::string_view userUniqueId);

// MD5 of `data` in lowercase hex (32 characters).
std::string md5Hex(std::string_view data);

}  // namespace ovantra::room
