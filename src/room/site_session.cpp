// What a room page means, the same whichever backend loaded it.

#include "room/site_session.hpp"

#include <string>

#include "room/room.hpp"

namespace ovantra::room {
namespace {

// The texts by which the site's page says that a room does not exist or is not live: the ended
// room's status in the page's data (escaped inside a script, as roomId is), and the words the
// page shows.
constexpr std::string_view kNotLiveMarkers[] = {R"(\"status\":4)", "直播已结束", "直播间不存在", "还未开播"};

}  // namespace

PageOutcome classifyRoomPage(const RoomPage& page) {
  if (page.body.empty() || page.status >= 400) return PageOutcome::Refused;
  if (findInternalRoomId(page.body)) return PageOutcome::Room;
  for (std::string_view marker : kNotLiveMarkers) {
    if (page.body.find(marker) != std::string::npos) return PageOutcome::NotLive;
  }
  return PageOutcome::Verification;
}

Error pageOutcomeError(PageOutcome outcome, const RoomPage& page) {
  switch (outcome) {
    case PageOutcome::Refused:
      return Error{"请求被拒绝 (HTTP " + std::to_string(page.status) + ")", static_cast<int>(page.status),
                   ErrorKind::Refused};
    case PageOutcome::NotLive:
      return Error{"直播间不存在或未开播", 0, ErrorKind::Invalid};
    case PageOutcome::Verification:
      return Error{"需要验证", 0, ErrorKind::Refused};
    case PageOutcome::Room:
      break;
  }
  return Error{"room page: no error for a room"};
}

}  // namespace ovantra::room
