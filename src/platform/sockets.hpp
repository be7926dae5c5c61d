#pragma once
// Options of the sockets the program listens on.

#include <cstdint>

namespace ovantra::platform {

// Makes a listening socket's port its own: no other socket may bind the port while it listens,
// and the port of a program that just ended can be taken again at once. Linux: SO_REUSEADDR.
// Windows: SO_EXCLUSIVEADDRUSE, because Windows' SO_REUSEADDR would let another program bind the
// same port and take its connections. `socket` is the system's handle (a descriptor on Linux).
void keepPortToItself(std::uintptr_t socket);

}  // namespace ovantra::platform
