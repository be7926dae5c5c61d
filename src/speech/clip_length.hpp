#pragma once
// How long a clip plays, read from the clip itself. The service's WebM carries no reliable
// duration (it is streamed), but every block carries its time stamp. Pure functions, safe from
// any thread; the bytes come from outside and may be anything.

#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace ovantra::speech {

// The time stamp of the last block (SimpleBlock or BlockGroup's Block) of a WebM/Matroska
// stream, in the stream's own time scale; nothing when no block can be read.
std::optional<Duration> webmLastBlockTime(std::string_view webm);

// The clip's length: its last block's time stamp, or else its size taken at 16 kbit/s.
Duration clipLength(std::string_view audio);

}  // namespace ovantra::speech
