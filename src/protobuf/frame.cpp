#include "protobuf/frame.hpp"

#include "protobuf/event_records.hpp"

#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <mutex>

namespace ovantra::protobuf {
namespace {

void ignoreLibraryLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

template <typename Record>
Record decodeRecord(std::string_view bytes) {
  silenceLibraryLogging();
  Record record;
  // A failed parse leaves the fields decoded before the fault in place; that is what we use.
  (void)record.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return record;
}

// Inflates one gzip member starting at `input`; on success appends its output to `out` and
// returns the number of input bytes it used, else returns 0.
size_t inflateMember(std::string_view input, std::string& out) {
  z_stream stream{};
  // 16 + MAX_WBITS: gzip wrapper only, header and trailer (CRC-32, ISIZE) verified by zlib.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  char buffer[64 * 1024];
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      status = Z_BUF_ERROR;  // Input ended before the member did.
    }
  }
  size_t used = input.size() - stream.avail_in;
  inflateEnd(&stream);
  return status == Z_STREAM_END ? used : 0;
}

}  // namespace

void silenceLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ignoreLibraryLog); });
}

douyin::PushFrame decodeFrame(std::string_view bytes) { return decodeRecord<douyin::PushFrame>(bytes); }

Result<std::string> degzip(std::string_view compressed) {
  if (compressed.empty()) return Error{"gzip: empty payload"};
  if (compressed.size() > UINT32_MAX) return Error{"gzip: payload too large"};
  std::string out;
  while (!compressed.empty()) {
    size_t used = inflateMember(compressed, out);
    if (used == 0) return Error{"gzip: invalid or truncated stream"};
    compressed.remove_prefix(used);
  }
  return out;
}

douyin::Response unpackPayload(std::string_view payload) {
  Result<std::string> plain = degzip(payload);
  if (!plain) return douyin::Response{};
  return decodeRecord<douyin::Response>(plain.value());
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

// The event records go through our schema walker: it follows the same wire rules as the
// generated parser but builds only the fields that are read (see event_records.hpp).
douyin::ChatMessage decodeChatMessage(std::string_view payload) {
  douyin::ChatMessage record;
  (void)events::decodeChat(payload, record);
  return record;
}

douyin::GiftMessage decodeGiftMessage(std::string_view payload) {
  douyin::GiftMessage record;
  (void)events::decodeGift(payload, record);
  return record;
}

douyin::LikeMessage decodeLikeMessage(std::string_view payload) {
  douyin::LikeMessage record;
  (void)events::decodeLike(payload, record);
  return record;
}

douyin::MemberMessage decodeMemberMessage(std::string_view payload) {
  douyin::MemberMessage record;
  (void)events::decodeMember(payload, record);
  return record;
}

}  // namespace ovantra::protobuf
