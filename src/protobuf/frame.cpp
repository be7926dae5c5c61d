#include "protobuf/frame.hpp"

#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dy.pb.h"
#include "protobuf/wire.hpp"

namespace ovantra::protobuf {
namespace {

using wire::Capture;
using wire::Keep;

void ignoreLibraryLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Keeps the protobuf library from writing its own diagnostics: serialising a string that is not
// valid UTF-8 logs, and pushed data must never produce log lines.
void silenceLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ignoreLibraryLog); });
}

// The envelope records, as far as the walker must know them.
struct EnvelopeSchema {
  wire::RecordSpec pushFrame, headersList, response, message, stringMapEntry;

  EnvelopeSchema() {
    using T = wire::FieldType;
    constexpr T V = T::Varint, S = T::String, B = T::Bytes, RM = T::RepeatedMessage;
    pushFrame.define({{1, V, nullptr},
                      {2, V, nullptr},
                      {3, V, nullptr},
                      {4, V, nullptr},
                      {5, RM, &headersList},
                      {6, S, nullptr},
                      {7, S, nullptr},
                      {8, B, nullptr}});
    headersList.define({{1, S, nullptr}, {2, S, nullptr}});
    response.define({{1, RM, &message},
                     {2, S, nullptr},
                     {3, V, nullptr},
                     {4, V, nullptr},
                     {5, S, nullptr},
                     {6, V, nullptr},
                     {7, RM, &stringMapEntry},
                     {8, V, nullptr},
                     {9, V, nullptr},
                     {10, S, nullptr},
                     {11, S, nullptr},
                     {12, V, nullptr}});
    message.define({{1, S, nullptr},
                    {2, B, nullptr},
                    {3, V, nullptr},
                    {4, V, nullptr},
                    {5, V, nullptr},
                    {6, V, nullptr},
                    {7, V, nullptr},
                    {8, S, nullptr}});
    stringMapEntry.define({{1, S, nullptr}, {2, S, nullptr}});
  }
};

const EnvelopeSchema& envelope() {
  static const EnvelopeSchema instance;
  return instance;
}

// Appends one MessageView per Message on the wire, before its fields are walked: like the
// generated parser, a Message damaged part-way still counts with what it had.
class MessageList final : public wire::ElementSink {
 public:
  explicit MessageList(std::vector<MessageView>& messages) : messages(messages) {}
  const Capture* next() override {
    MessageView& added = messages.emplace_back();
    // The generated parser keeps a method that is not UTF-8 (and then stops), so we do too.
    capture.keeps[0] = Keep{.number = 1, .text = &added.method, .invalidText = wire::InvalidText::Keep};
    capture.keeps[1] = Keep{2, &added.payload};
    capture.keeps[2] = Keep{3, nullptr, &added.msgId};
    return &capture;
  }

 private:
  std::vector<MessageView>& messages;
  Capture capture;
};

// Looks at each header of a PushFrame once it has been walked, and keeps compress_type's value.
class CompressTypeScan final : public wire::ElementSink {
 public:
  explicit CompressTypeScan(PushFrameView& frame) : frame(frame) {
    capture.keeps[0] = Keep{1, &key};
    capture.keeps[1] = Keep{2, &value};
  }
  const Capture* next() override {
    finish();
    return &capture;
  }
  // The header walked last (next() saw the ones before it).
  void finish() {
    if (key == "compress_type") {
      frame.hasCompressType = true;
      frame.compressType = value;
    }
    key = {};
    value = {};
  }

 private:
  PushFrameView& frame;
  std::string_view key, value;
  Capture capture;
};

}  // namespace

PushFrameView decodePushFrame(std::string_view bytes) {
  PushFrameView frame;
  CompressTypeScan headers(frame);
  Capture capture;
  capture.keeps[0] = Keep{2, nullptr, &frame.logId};
  capture.keeps[1] = Keep{.number = 5, .each = &headers};
  capture.keeps[2] = Keep{8, &frame.payload};
  (void)wire::parse(bytes, envelope().pushFrame, capture);
  headers.finish();
  return frame;
}

PayloadEncoding payloadEncodingOf(const PushFrameView& frame) {
  const std::string_view payload = frame.payload;
  if (payload.size() >= 2 && payload[0] == '\x1f' && payload[1] == '\x8b') return PayloadEncoding::Gzip;
  if (!frame.hasCompressType || frame.compressType.empty() || frame.compressType == "none")
    return PayloadEncoding::Plain;
  if (frame.compressType == "gzip") return PayloadEncoding::Gzip;
  return PayloadEncoding::Unknown;
}

void decodeResponse(std::string_view plain, ResponseView& out) {
  out.needAck = false;
  out.internalExt = {};
  out.messages.clear();
  MessageList list(out.messages);
  uint64_t needAck = 0;
  Capture capture;
  capture.keeps[0] = Keep{.number = 1, .each = &list};
  capture.keeps[1] = Keep{.number = 5, .text = &out.internalExt, .invalidText = wire::InvalidText::Keep};
  capture.keeps[2] = Keep{9, nullptr, &needAck};
  (void)wire::parse(plain, envelope().response, capture);
  out.needAck = needAck != 0;
}

// ---- gzip ------------------------------------------------------------------------------------

struct Gunzip::Stream {
  z_stream z{};
  bool ready = false;
};

Gunzip::Gunzip() : stream(std::make_unique<Stream>()) {
  // 16 + MAX_WBITS: gzip wrapper only, header and trailer (CRC-32, ISIZE) verified by zlib.
  stream->ready = inflateInit2(&stream->z, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (stream->ready) inflateEnd(&stream->z);
}

bool Gunzip::reserve(size_t wanted) {
  if (wanted <= capacity) return true;
  size_t grown = std::max(wanted, capacity * 2);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (size > 0) std::memcpy(bigger.get(), buffer.get(), size);
  buffer = std::move(bigger);
  capacity = grown;
  return true;
}

Status Gunzip::run(std::string_view compressed) {
  size = 0;
  if (compressed.empty()) return Error{"gzip: empty payload"};
  if (compressed.size() > UINT32_MAX) return Error{"gzip: payload too large"};
  if (!stream->ready) return Error{"gzip: cannot start zlib"};
  // The last member's trailer holds its output size (modulo 2^32): with one member, which is
  // what the service sends, the buffer is right the first time. The trailer is not checked yet,
  // so it is believed only up to a plausible ratio; beyond that the buffer grows as it fills.
  uint32_t lastSize = 0;
  if (compressed.size() >= 4) std::memcpy(&lastSize, compressed.data() + compressed.size() - 4, 4);
  reserve(std::clamp<size_t>(lastSize, 256, compressed.size() * 64 + 4096));

  z_stream& z = stream->z;
  while (!compressed.empty()) {
    inflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
      if (size == capacity) reserve(capacity * 2);
      z.next_out = reinterpret_cast<Bytef*>(buffer.get() + size);
      z.avail_out = static_cast<uInt>(std::min<size_t>(capacity - size, UINT32_MAX));
      const uInt before = z.avail_out;
      status = inflate(&z, Z_NO_FLUSH);
      size += before - z.avail_out;
      if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0) status = Z_BUF_ERROR;  // Input ended early.
    }
    if (status != Z_STREAM_END) {
      size = 0;
      return Error{"gzip: invalid or truncated stream"};
    }
    compressed.remove_prefix(compressed.size() - z.avail_in);
  }
  return {};
}

Result<std::string> decompressGzip(std::string_view compressed) {
  Gunzip gunzip;
  Status done = gunzip.run(compressed);
  if (!done) return done.error();
  return std::string(gunzip.output());
}

// ---- Frames ----------------------------------------------------------------------------------

const ReceivedFrame& FrameDecoder::decode(std::string_view frameBytes) {
  const PushFrameView pushFrame = decodePushFrame(frameBytes);
  frame.logId = pushFrame.logId;
  std::string_view plain;
  switch (rule == PayloadRule::AlwaysGzip ? PayloadEncoding::Gzip : payloadEncodingOf(pushFrame)) {
    case PayloadEncoding::Gzip:
      if (gunzip.run(pushFrame.payload)) plain = gunzip.output();
      break;
    case PayloadEncoding::Plain:
      plain = pushFrame.payload;
      break;
    case PayloadEncoding::Unknown:
      break;
  }
  decodeResponse(plain, frame);
  return frame;
}

std::string buildHeartbeat() {
  douyin::PushFrame frame;
  frame.set_payloadtype("bh");
  return frame.SerializeAsString();
}

std::string buildAck(uint64_t logId, std::string_view internalExt) {
  douyin::PushFrame frame;
  frame.set_logid(logId);
  frame.set_payloadtype(std::string(internalExt));
  // payloadType is a proto3 string: serialising checks UTF-8 and logs otherwise, so keep the
  // library quiet; the bytes go out exactly as the service sent them.
  silenceLibraryLogging();
  return frame.SerializeAsString();
}

std::string buildCurrentHeartbeat() {
  douyin::PushFrame frame;
  frame.set_payloadtype("hb");
  return frame.SerializeAsString();
}

std::string buildCurrentAck(uint64_t logId, std::string_view internalExt) {
  douyin::PushFrame frame;
  frame.set_logid(logId);
  frame.set_payloadtype("ack");
  frame.set_payload(std::string(internalExt));  // bytes: no UTF-8 check
  return frame.SerializeAsString();
}

}  // namespace ovantra::protobuf
