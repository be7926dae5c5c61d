#pragma once
// The anonymous visitor id (user_unique_id) the current push protocol signs, when the room page
// carries none. The service ties a signature to it, so one id is made once and then kept in a
// small file, the same across reconnects and restarts.

#include <string>

namespace ovantra::room {

// A random 19-digit id between 7.3e18 and 8e18, like the ids the site hands out.
std::string newVisitorId();

// $XDG_CONFIG_HOME/ovantra/visitor.json, else ~/.config/ovantra/visitor.json; empty when neither
// can be found.
std::string defaultVisitorIdFile();

// The id kept in `file` ({"userUniqueId":"<digits>"}); when the file is missing or unusable, a new
// id, written there atomically with mode 0600 (its folder made with 0700). An id that cannot be
// stored is still returned, and kept for the life of the process. Safe from any thread.
std::string storedVisitorId(const std::string& file);

}  // namespace ovantra::room
