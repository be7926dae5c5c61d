#pragma once
// WAV clips (RIFF WAVE with 16-bit PCM), as the local voice makes them. Pure functions, safe from
// any thread; the bytes may be anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace ovantra::speech {

struct PcmFormat {
  std::uint32_t sampleRate = 22050;
  std::uint16_t channels = 1;
  std::uint16_t bitsPerSample = 16;
};

// Whether the bytes begin as a RIFF WAVE file does.
bool isWav(std::string_view bytes);

// A canonical 44-byte header followed by `pcm`.
std::string wavFromPcm(std::string_view pcm, const PcmFormat& format);

// A WAV written to a pipe carries placeholder sizes (the writer could not seek back): the same
// file with its RIFF and data sizes set to what it holds. Nothing when it is no WAV of PCM.
std::optional<std::string> wavWithSizes(std::string wav);

// The playing time of a WAV: its data's bytes over its byte rate; nothing when the header cannot
// be read.
std::optional<Duration> wavLength(std::string_view wav);

}  // namespace ovantra::speech
