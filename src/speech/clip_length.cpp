#include "speech/clip_length.hpp"

#include <algorithm>
#include <cstdint>

#include "speech/wav.hpp"

namespace ovantra::speech {

namespace {

// Element ids, with their length marker bits, as they appear in the stream.
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kClusterTimecode = 0xE7;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kSimpleBlock = 0xA3;

constexpr std::uint64_t kDefaultTimecodeScale = 1'000'000;  // nanoseconds per tick
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

class Reader {
 public:
  explicit Reader(std::string_view data) : data(data) {}

  bool atEnd() const { return at >= data.size(); }
  std::size_t position() const { return at; }
  std::size_t remaining() const { return data.size() - at; }
  void skip(std::size_t count) { at += count; }

  // An element id: 1 to 4 bytes, marker bits kept.
  std::optional<std::uint32_t> id() {
    if (atEnd()) return std::nullopt;
    const auto first = static_cast<unsigned char>(data[at]);
    int length = 1;
    while (length <= 4 && !(first & (0x80 >> (length - 1)))) ++length;
    if (length > 4 || remaining() < static_cast<std::size_t>(length)) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    at += static_cast<std::size_t>(length);
    return value;
  }

  // A size or other variable-length integer: 1 to 8 bytes, marker bit removed. All value bits
  // set means "unknown" (streams that are written before their length is known).
  std::optional<std::uint64_t> vint() {
    if (atEnd()) return std::nullopt;
    const auto first = static_cast<unsigned char>(data[at]);
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    if (length > 8 || remaining() < static_cast<std::size_t>(length)) return std::nullopt;
    std::uint64_t value = first & (0xFF >> length);
    bool allOnes = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(data[at + i]);
      value = (value << 8) | byte;
      allOnes = allOnes && byte == 0xFF;
    }
    at += static_cast<std::size_t>(length);
    return allOnes ? kUnknownSize : value;
  }

  std::optional<std::uint64_t> unsignedValue(std::uint64_t size) {
    if (size > 8 || remaining() < size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    at += size;
    return value;
  }

  // A block's time stamp relative to its cluster: after the track number, a signed 16-bit value.
  std::optional<std::int16_t> blockTimecode(std::uint64_t size) {
    const std::size_t end = at + size;
    if (!vint() || at + 2 > end) return std::nullopt;
    const auto high = static_cast<unsigned char>(data[at]);
    const auto low = static_cast<unsigned char>(data[at + 1]);
    at = end;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((high << 8) | low));
  }

 private:
  std::string_view data;
  std::size_t at = 0;
};

}  // namespace

std::optional<Duration> webmLastBlockTime(std::string_view webm) {
  // The stream is read as a flat sequence of elements: the containers that matter (segment,
  // info, cluster, block group) are entered rather than skipped, which also copes with the
  // unknown sizes of a streamed file and with a clip cut short.
  Reader reader(webm);
  std::uint64_t scale = kDefaultTimecodeScale;
  std::uint64_t clusterTime = 0;
  std::optional<std::int64_t> lastBlock;
  while (!reader.atEnd()) {
    std::optional<std::uint32_t> id = reader.id();
    std::optional<std::uint64_t> size = id ? reader.vint() : std::nullopt;
    if (!size) break;
    switch (*id) {
      case kSegment:
      case kInfo:
      case kCluster:
      case kBlockGroup:
        continue;
      default:
        break;
    }
    if (*size == kUnknownSize || *size > reader.remaining()) break;
    if (*id == kTimecodeScale) {
      std::optional<std::uint64_t> value = reader.unsignedValue(*size);
      if (!value) break;
      if (*value != 0) scale = *value;
    } else if (*id == kClusterTimecode) {
      std::optional<std::uint64_t> value = reader.unsignedValue(*size);
      if (!value) break;
      clusterTime = *value;
    } else if (*id == kSimpleBlock || *id == kBlock) {
      std::optional<std::int16_t> relative = reader.blockTimecode(*size);
      if (!relative) break;
      // Time stamps far beyond any clip (a day) are taken as damage rather than believed.
      if (clusterTime > (std::uint64_t{1} << 40)) break;
      lastBlock = static_cast<std::int64_t>(clusterTime) + *relative;
    } else {
      reader.skip(*size);
    }
  }
  if (!lastBlock) return std::nullopt;
  const long double nanoseconds = static_cast<long double>(std::max<std::int64_t>(*lastBlock, 0)) * scale;
  if (nanoseconds > 86400.0L * 1e9L) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

Duration clipLength(std::string_view audio) {
  if (isWav(audio)) {
    if (std::optional<Duration> time = wavLength(audio)) return *time;
  }
  if (std::optional<Duration> time = webmLastBlockTime(audio)) return *time;
  // 16 kbit/s is 2000 bytes a second.
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(audio.size() * 500));
}

}  // namespace ovantra::speech
