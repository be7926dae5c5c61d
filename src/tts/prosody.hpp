#pragma once
// How fast, how high and how loud a voice speaks: the streamer's adjustments to the voice's own
// manner, as they go into the SSML document's prosody element. Plain values.

namespace ovantra::tts {

struct Prosody {
  int ratePercent = 0;    // kRateMin..kRateMax: -50 is half the voice's speed, 100 twice it
  int pitchHertz = 0;     // kPitchMin..kPitchMax, added to the voice's own pitch
  int volumePercent = 0;  // kVolumeMin..kVolumeMax, relative to the voice's own loudness

  static constexpr int kRateMin = -50;
  static constexpr int kRateMax = 100;
  static constexpr int kPitchMin = -50;
  static constexpr int kPitchMax = 50;
  static constexpr int kVolumeMin = -50;
  static constexpr int kVolumeMax = 50;

  bool operator==(const Prosody&) const = default;
};

}  // namespace ovantra::tts
