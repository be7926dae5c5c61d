// Compiled as part of the room: must fail at the include.
#include "room/room.hpp"
#include "speech/speech_queue.hpp"
