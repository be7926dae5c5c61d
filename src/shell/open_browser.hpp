#pragma once
// Hands an address to the desktop's default browser. Linux: runs `xdg-open <address>` directly
// (no shell, so nothing in the address is ever interpreted), with the signal mask and
// dispositions a fresh program expects, even when the caller blocks or ignores signals of its
// own. Windows: the system shell opens a web address (http: or https: only) with ShellExecuteExW.

#include <functional>
#include <string>

#include "base/result.hpp"

namespace ovantra::shell {

// Called once, from a thread of its own, when the opener has ended: with an empty text when it
// succeeded, else with what went wrong ("xdg-open ended with status 3").
using OpenerEnded = std::function<void(const std::string& failure)>;

// Starts `program address` (the program looked up on PATH). An error when it cannot be started
// at all (not found, not executable); otherwise `ended` hears how it ended later. xdg-open may
// keep running for as long as the browser it started does, so nothing waits for it here.
// Windows: the shell answers at once, so a failure is the error returned and `ended` is never
// called; `program` is not used.
Status openInBrowser(const std::string& address, OpenerEnded ended, const std::string& program = "xdg-open");

}  // namespace ovantra::shell
