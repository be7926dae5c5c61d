#include "platform/browser_policy.hpp"

namespace ovantra::platform {

// Chromium's policies on Linux live in JSON files under /etc that a managed desktop rarely
// carries; a browser that refuses the pipe is told apart by its silence instead.
std::optional<std::string> remoteDebuggingForbiddenBy(const std::string& /*browserPath*/) { return std::nullopt; }

}  // namespace ovantra::platform
