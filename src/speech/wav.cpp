#include "speech/wav.hpp"

#include <cstring>

namespace ovantra::speech {
namespace {

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t readU16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void putU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void setU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Where the chunks of interest are: the "fmt " chunk's body and the "data" chunk's header.
struct Layout {
  std::size_t format = 0;  // offset of the fmt body
  std::uint32_t formatSize = 0;
  std::size_t data = 0;  // offset of the data chunk's id
};

std::optional<Layout> layoutOf(std::string_view wav) {
  if (!isWav(wav)) return std::nullopt;
  Layout layout;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint32_t size = readU32(wav, at + 4);
    if (id == "fmt ") {
      layout.format = at + 8;
      layout.formatSize = size;
      if (layout.format + 16 > wav.size()) return std::nullopt;
    } else if (id == "data") {
      layout.data = at;
      break;  // the data chunk may carry a placeholder size: nothing after it is read
    }
    // Chunks are padded to even sizes; a size past the end means a broken file.
    const std::uint64_t next = std::uint64_t(at) + 8 + size + (size & 1);
    if (next > wav.size()) return std::nullopt;
    at = static_cast<std::size_t>(next);
  }
  if (layout.format == 0 || layout.data == 0 || layout.formatSize < 16) return std::nullopt;
  if (readU16(wav, layout.format) != 1) return std::nullopt;  // PCM only
  // No channels or no bytes a second: nothing a player could play.
  if (readU16(wav, layout.format + 2) == 0 || readU32(wav, layout.format + 8) == 0) return std::nullopt;
  return layout;
}

}  // namespace

bool isWav(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

std::string wavFromPcm(std::string_view pcm, const PcmFormat& format) {
  const std::uint16_t blockAlign = static_cast<std::uint16_t>(format.channels * format.bitsPerSample / 8);
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  putU32(out, static_cast<std::uint32_t>(36 + pcm.size()));
  out += "WAVEfmt ";
  putU32(out, 16);
  putU16(out, 1);
  putU16(out, format.channels);
  putU32(out, format.sampleRate);
  putU32(out, format.sampleRate * blockAlign);
  putU16(out, blockAlign);
  putU16(out, format.bitsPerSample);
  out += "data";
  putU32(out, static_cast<std::uint32_t>(pcm.size()));
  out.append(pcm);
  return out;
}

std::optional<std::string> wavWithSizes(std::string wav) {
  const std::optional<Layout> layout = layoutOf(wav);
  if (!layout || layout->data + 8 > wav.size()) return std::nullopt;
  setU32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
  setU32(wav, layout->data + 4, static_cast<std::uint32_t>(wav.size() - layout->data - 8));
  return wav;
}

std::optional<Duration> wavLength(std::string_view wav) {
  const std::optional<Layout> layout = layoutOf(wav);
  if (!layout || layout->data + 8 > wav.size()) return std::nullopt;
  const std::uint32_t byteRate = readU32(wav, layout->format + 8);
  // A placeholder size (a file written to a pipe) counts what is there.
  const std::uint64_t present = wav.size() - layout->data - 8;
  const std::uint64_t bytes = std::min<std::uint64_t>(readU32(wav, layout->data + 4), present);
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(bytes * 1000000 / byteRate));
}

}  // namespace ovantra::speech
