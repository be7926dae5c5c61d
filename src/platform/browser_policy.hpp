#pragma once
// Whether the administrator of a managed PC has forbidden the DevTools protocol to a browser. The
// browser then starts as asked but never answers on its debugging pipe, so the one thing to tell
// the person is which policy says so.

#include <optional>
#include <string>

namespace ovantra::platform {

// The name of the policy that forbids remote debugging to the browser at `browserPath`
// (Microsoft Edge or Google Chrome, told by the program's file name), or nullopt when none does.
// Windows reads the mandatory policies of the machine, then of the user: RemoteDebuggingAllowed
// set to 0, or DeveloperToolsAvailability set to 2 (which covers DevTools protocol connections
// too). Linux: always nullopt.
std::optional<std::string> remoteDebuggingForbiddenBy(const std::string& browserPath);

}  // namespace ovantra::platform
