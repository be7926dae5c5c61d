#include "speech/wav.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovantra::speech {
namespace {

using std::chrono::milliseconds;

std::string u32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// What espeak-ng writes to a pipe: both sizes are placeholders.
std::string piped(std::size_t pcmBytes) {
  std::string wav = wavFromPcm(std::string(pcmBytes, '\x01'), PcmFormat{22050, 1, 16});
  wav.replace(4, 4, u32(0x7FFFF024));
  wav.replace(40, 4, u32(0x7FFFF000));
  return wav;
}

TEST(Wav, APipedHeaderGetsTheSizesOfWhatItHolds) {
  std::optional<std::string> sized = wavWithSizes(piped(44100));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->substr(4, 4), u32(36 + 44100));
  EXPECT_EQ(sized->substr(40, 4), u32(44100));
  EXPECT_EQ(sized->size(), 44u + 44100u);
  // One second of 22050 Hz, 16-bit mono.
  EXPECT_EQ(wavLength(*sized), std::optional<Duration>(milliseconds(1000)));
  // The placeholder counts what is there.
  EXPECT_EQ(wavLength(piped(22050)), std::optional<Duration>(milliseconds(500)));
}

TEST(Wav, ChunksBeforeTheDataAreSkipped) {
  std::string wav = wavFromPcm(std::string(4410, '\0'), PcmFormat{44100, 1, 16});
  // A LIST chunk of odd size (padded) between fmt and data, as some writers put one.
  wav.insert(36, "LIST" + u32(3) + std::string("abc") + std::string(1, '\0'));
  EXPECT_EQ(wavLength(wav), std::optional<Duration>(milliseconds(50)));
  ASSERT_TRUE(wavWithSizes(wav));
}

TEST(Wav, WhatIsNoWavOfPcmIsRefused) {
  const std::string good = wavFromPcm("abcd", PcmFormat{});
  std::string compressed = good;
  compressed[20] = 3;  // IEEE float, not PCM
  std::string zeroRate = good;
  zeroRate.replace(28, 4, u32(0));
  std::string hugeChunk = good;
  hugeChunk.replace(16, 4, u32(0xFFFFFFF0));  // the fmt chunk runs past the end
  const std::vector<std::pair<const char*, std::string>> table = {
      {"empty", ""},
      {"webm", std::string("\x1A\x45\xDF\xA3", 4) + std::string(40, '\0')},
      {"riff of another kind", "RIFF" + u32(4) + "AVI "},
      {"header cut short", good.substr(0, 30)},
      {"no data chunk", good.substr(0, 36)},
      {"not pcm", compressed},
      {"zero byte rate", zeroRate},
      {"chunk past the end", hugeChunk},
  };
  for (const auto& [name, bytes] : table) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(wavLength(bytes));
    EXPECT_FALSE(wavWithSizes(bytes));
  }
  EXPECT_FALSE(isWav(table[1].second));
  EXPECT_TRUE(isWav(good));
}

}  // namespace
}  // namespace ovantra::speech
