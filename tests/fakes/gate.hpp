#pragma once
// A gate that a thread can be held at until the test opens it.

#include <condition_variable>
#include <mutex>

namespace ovantra::testing {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

}  // namespace ovantra::testing
