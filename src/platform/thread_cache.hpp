#pragma once
// A per-thread object that a thread keeps between uses (working memory that need not be made
// again for every call) and that goes when the thread ends. One object per type and thread.
//
// Plain thread_local would do, but MinGW-w64's GCC keeps thread_local objects in emulated TLS,
// whose block can be freed before their destructors run at thread exit: the destructor then
// works on reused memory and the program crashes as a thread ends. On Windows the object lives
// on the heap instead, in a fiber-local slot whose callback destroys it as the thread ends.

#ifdef _WIN32
#include <windows.h>

#include <exception>
#endif

namespace ovantra::platform {

template <class T>
T& threadCache() {
#ifdef _WIN32
  static const DWORD slot = FlsAlloc([](void* value) { delete static_cast<T*>(value); });
  if (slot == FLS_OUT_OF_INDEXES) std::terminate();  // Windows has thousands; a handful are used
  void* value = FlsGetValue(slot);
  if (value == nullptr) {
    value = new T();
    FlsSetValue(slot, value);
  }
  return *static_cast<T*>(value);
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace ovantra::platform
