#include "speech/clip_length.hpp"

#include <gtest/gtest.h>

#include "fake_speech.hpp"
#include "speech/wav.hpp"

namespace ovantra::speech {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// An element with a one-byte size.
std::string element(std::string id, const std::string& content) {
  return id + static_cast<char>(0x80 | content.size()) + content;
}

const std::string kUnknownSize = bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
const std::string kSegmentId = bytes({0x18, 0x53, 0x80, 0x67});
const std::string kInfoId = bytes({0x15, 0x49, 0xA9, 0x66});
const std::string kClusterId = bytes({0x1F, 0x43, 0xB6, 0x75});

// A block of track 1 at `relative` ticks from its cluster, with one byte of payload.
std::string blockContent(int relative) { return bytes({0x81, (relative >> 8) & 0xFF, relative & 0xFF, 0x80, 0x00}); }

TEST(ClipLength, FixtureClipEndsAtItsLastBlock) {
  const std::string& clip = testing::speechClip();
  ASSERT_EQ(webmLastBlockTime(clip), std::optional<Duration>(milliseconds(1501)));
  EXPECT_EQ(clipLength(clip), milliseconds(1501));
}

TEST(ClipLength, StreamedFileWithUnknownSizesAndItsOwnTimeScale) {
  std::string webm = element(bytes({0x1A, 0x45, 0xDF, 0xA3}), element(bytes({0x42, 0x82}), "webm"));
  webm += kSegmentId + kUnknownSize;
  webm += element(kInfoId, element(bytes({0x2A, 0xD7, 0xB1}), bytes({0x07, 0xA1, 0x20})));  // 500 us a tick
  webm += kClusterId + kUnknownSize;
  webm += element(bytes({0xE7}), bytes({0x07, 0xD0}));  // cluster at tick 2000
  webm += element(bytes({0xA3}), blockContent(100));
  webm += element(bytes({0xEC}), std::string(3, '\0'));                            // a void element is skipped
  const std::string secondCluster = element(bytes({0xE7}), bytes({0x0F, 0xA0})) +  // tick 4000
                                    element(bytes({0xA0}), element(bytes({0xA1}), blockContent(-5)));
  webm += element(kClusterId, secondCluster);
  EXPECT_EQ(webmLastBlockTime(webm), std::optional<Duration>(microseconds(3995 * 500)));
}

TEST(ClipLength, ClipCutShortEndsAtTheLastWholeBlock) {
  const std::string& clip = testing::speechClip();
  const std::string half = clip.substr(0, clip.size() / 2);
  std::optional<Duration> time = webmLastBlockTime(half);
  ASSERT_TRUE(time);
  EXPECT_GT(*time, milliseconds(0));
  EXPECT_LT(*time, milliseconds(1501));
}

TEST(ClipLength, WithoutBlocksTheSizeCountsAtSixteenKilobitsASecond) {
  EXPECT_EQ(clipLength(""), Duration::zero());
  EXPECT_EQ(clipLength(std::string(4000, 'x')), milliseconds(2000));
  EXPECT_EQ(clipLength(std::string(3, '\0')), microseconds(1500));
  // A header alone has no block.
  const std::string header = element(bytes({0x1A, 0x45, 0xDF, 0xA3}), "") + kSegmentId + kUnknownSize;
  EXPECT_FALSE(webmLastBlockTime(header));
  // A time stamp of centuries is damage, not a length.
  const std::string absurd = kClusterId + kUnknownSize + element(bytes({0xE7}), bytes({0x7F, 0, 0, 0, 0, 0, 0})) +
                             element(bytes({0xA3}), blockContent(1));
  EXPECT_FALSE(webmLastBlockTime(absurd));
}

// The local voice's clips: their header says how long they play, not their size.
TEST(ClipLength, AWavPlaysForWhatItsHeaderSays) {
  const std::string pcm(88200, '\1');  // two seconds of 22050 Hz 16-bit mono
  EXPECT_EQ(clipLength(wavFromPcm(pcm, PcmFormat{22050, 1, 16})), milliseconds(2000));
  EXPECT_EQ(clipLength(wavFromPcm(pcm, PcmFormat{44100, 1, 16})), milliseconds(1000));
  // A RIFF header that cannot be read counts by its size, as any unknown clip.
  const std::string broken = "RIFF" + std::string(4, '\0') + "WAVE" + std::string(3988, 'x');
  EXPECT_EQ(clipLength(broken), milliseconds(2000));
}

TEST(ClipLength, EveryPrefixAndDamagedCopyOfTheClipIsReadSafely) {
  const std::string& clip = testing::speechClip();
  for (size_t length = 0; length <= clip.size(); ++length) {
    std::optional<Duration> time = webmLastBlockTime(std::string_view(clip).substr(0, length));
    if (time) {
      EXPECT_LE(*time, milliseconds(1501)) << length;
    }
  }
  for (size_t at = 0; at < clip.size(); at += 7) {
    std::string damaged = clip;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
    // Never out of bounds (the sanitizer builds check that), never beyond the cap on lengths.
    EXPECT_LE(clipLength(damaged), std::chrono::hours(24)) << at;
  }
}

}  // namespace
}  // namespace ovantra::speech
