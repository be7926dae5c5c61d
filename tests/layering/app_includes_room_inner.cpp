// Compiled as part of the app: the room's public header builds, its inner one must not.
#include "room/room.hpp"
#include "room/push_connection.hpp"
