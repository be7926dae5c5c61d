#include <sys/socket.h>

#include "platform/sockets.hpp"

namespace ovantra::platform {

void keepPortToItself(std::uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace ovantra::platform
