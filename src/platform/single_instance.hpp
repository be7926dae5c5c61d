#pragma once
// One running copy of a window program per signed-in user: a second start hands over to the
// first (which brings its window up) and ends. Windows only: the Linux desktop program is started
// from a menu entry that the desktop itself keeps to one window.

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace ovantra::platform {

class SingleInstance {
 public:
  // Claims `name` for this user's session. Gives nullptr when another copy holds it already;
  // that copy has then been asked to show itself, and may bring its window to the front.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Waits up to `limit` for a later start's request to show this copy; true when one came.
  bool waitForShowRequest(std::chrono::milliseconds limit);

 private:
  SingleInstance(void* mutex, void* showRequest) : mutex(mutex), showRequest(showRequest) {}
  void* mutex;
  void* showRequest;
};

// Brings a top-level window of a Chromium-based browser (Edge's app windows among them) whose
// title is exactly `title` to the front; false when there is none.
bool bringBrowserWindowToFront(const std::string& title);

}  // namespace ovantra::platform
