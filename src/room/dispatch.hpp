#pragma once
// Hands one pushed message of a room to its listener: chat comments, gifts, likes and room
// entries are decoded into their events straight from the payload; every other method is passed
// over without a trace. Called on the room's read thread only, one message at a time.

#include "protobuf/frame.hpp"
#include "room/room.hpp"

namespace ovantra::room {

// True when the method was one of the four and the listener heard of it.
bool dispatchMessage(const protobuf::MessageView& message, RoomListener& listener);

}  // namespace ovantra::room
