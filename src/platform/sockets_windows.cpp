#include <winsock2.h>

#include "platform/sockets.hpp"

namespace ovantra::platform {

void keepPortToItself(std::uintptr_t socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace ovantra::platform
