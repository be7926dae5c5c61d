#pragma once
// The frame layer of the live push connection: received frames, their gzip payloads, the
// Response inside, and the two frames the client sends.
//
// Receiving copies nothing: a FrameDecoder gunzips each frame's payload into a buffer of its
// own, reused from frame to frame, and the envelope's texts (every message's method and
// payload, the Response's internalExt) are views into that buffer. The event decoders of
// event_records.hpp read the payload views directly.
//
// Decoding never reports an error: a damaged record is used with whatever was decoded before the
// damage, as the live client expects. The free functions are stateless and safe from any
// thread; a FrameDecoder belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovantra::protobuf {

// The PushFrame fields the receive path reads; the texts are views into the frame's bytes.
struct PushFrameView {
  uint64_t logId = 0;
  std::string_view payload;
  // The value of the "compress_type" header (the last one, if the frame repeats it).
  bool hasCompressType = false;
  std::string_view compressType;
};
PushFrameView decodePushFrame(std::string_view bytes);

// One Message of a Response.
struct MessageView {
  std::string_view method;
  std::string_view payload;
  uint64_t msgId = 0;  // the envelope's; 0 when it has none
};

// The Response fields the receive path reads.
struct ResponseView {
  bool needAck = false;
  std::string_view internalExt;
  std::vector<MessageView> messages;
};
// Decodes a gunzipped Response into `out` (cleared first); the views point into `plain`.
void decodeResponse(std::string_view plain, ResponseView& out);

// A gzip decompressor that keeps its zlib state and its output buffer from call to call.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Gunzips every member of `compressed`, verifying each header, CRC-32 and length. All or
  // nothing: any fault (not gzip, bad checksum, cut short, trailing bytes that are not a further
  // member, empty input) gives an error and an empty output.
  Status run(std::string_view compressed);
  // The output of the last run; valid until the next run.
  std::string_view output() const { return {buffer.get(), size}; }

 private:
  struct Stream;
  bool reserve(size_t capacity);
  std::unique_ptr<Stream> stream;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t size = 0;
};

// The same as a one-off call.
Result<std::string> decompressGzip(std::string_view compressed);

// One received frame, taken apart: the PushFrame's logId and the Response in its payload.
struct ReceivedFrame : ResponseView {
  uint64_t logId = 0;
};

// How a frame's payload is to be read: gzip when it starts with gzip's magic bytes (1F 8B) or
// its compress_type header says "gzip"; as it stands when the header is absent, empty or
// "none"; not at all (an empty Response) for any other compression.
enum class PayloadEncoding { Gzip, Plain, Unknown };
PayloadEncoding payloadEncodingOf(const PushFrameView& frame);

// Which rule the payloads of a connection follow: every payload is gzip (the 2023 client's
// rule), or each is read as payloadEncodingOf says.
enum class PayloadRule { AlwaysGzip, AsTheFrameSays };

// The receive path of a connection. A payload that does not decompress counts as empty and so
// gives a Response with only defaults.
class FrameDecoder {
 public:
  explicit FrameDecoder(PayloadRule rule = PayloadRule::AsTheFrameSays) : rule(rule) {}
  // The result and its views stay valid until the next decode or the decoder's end.
  const ReceivedFrame& decode(std::string_view frameBytes);

 private:
  PayloadRule rule;
  Gunzip gunzip;
  ReceivedFrame frame;
};

// The heartbeat frame: a PushFrame with payloadType "bh" only (bytes 3A 02 62 68).
std::string buildHeartbeat();

// The acknowledgement frame: a PushFrame with logId and payloadType = internalExt only.
std::string buildAck(uint64_t logId, std::string_view internalExt);

// The same two frames as the push service expects them today: the heartbeat's payloadType is
// "hb"; the acknowledgement carries payloadType "ack" and the internalExt bytes as its payload.
std::string buildCurrentHeartbeat();
std::string buildCurrentAck(uint64_t logId, std::string_view internalExt);

}  // namespace ovantra::protobuf
