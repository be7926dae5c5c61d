// Fuzzes the receive path: frame bytes in, every decode step run. The envelope and the event
// records are also decoded by the generated full parser, and every field our decoders read must
// agree with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dy.pb.h"
#include "protobuf/event_records.hpp"
#include "protobuf/frame.hpp"

namespace {

using namespace ovantra::protobuf;

void check(bool same, const char* what) {
  if (!same) {
    std::fprintf(stderr, "walker and generated parser disagree on %s\n", what);
    std::abort();
  }
}

// Both decoders must agree on whether the record is clean; on clean records they must agree on
// every field of the event. (On damaged ones the generated parser may keep a cut-off or invalid
// string, which the walker deliberately drops.)
template <typename Record, typename Event, typename Compare>
void compare(std::string_view bytes, bool (*walk)(std::string_view, Event&), Event (*quick)(std::string_view),
             Compare fields) {
  Event ours;
  Record full;
  bool clean = walk(bytes, ours);
  // The receive path checks a record only as far as it can change the event: same event always.
  check(quick(bytes) == ours, "the quick and the full walk");
  bool fullClean = full.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  check(clean == fullClean, "whether the record is clean");
  if (clean) fields(ours, full);
}

// Numbers are compared on clean records only. Where the damage is a field's own varint, the
// generated parser stores whatever its read gave before it checks it: 0 for one that never ends,
// the bits so far for one cut off by the end of the data. We keep the value read before the
// damage (the unit tests pin that down).
bool sameNumber(uint64_t ours, uint64_t full, bool clean) { return !clean || ours == full; }

void differential(std::string_view bytes) {
  compare<douyin::ChatMessage>(bytes, decodeChat, decodeChatEvent,
                               [](const ChatEvent& ours, const douyin::ChatMessage& full) {
                                 check(ours.userId == full.user().id(), "chat user id");
                                 check(ours.nickname == full.user().nickname(), "chat nickName");
                                 check(ours.content == full.content(), "chat content");
                               });
  compare<douyin::GiftMessage>(bytes, decodeGift, decodeGiftEvent,
                               [](const GiftEvent& ours, const douyin::GiftMessage& full) {
                                 check(ours.userId == full.user().id(), "gift user id");
                                 check(ours.nickname == full.user().nickname(), "gift nickName");
                                 check(ours.giftId == full.giftid(), "giftId");
                                 check(ours.giftName == full.gift().name(), "gift name");
                                 check(ours.comboCount == full.combocount(), "comboCount");
                                 check(ours.repeatCount == full.repeatcount(), "repeatCount");
                                 check(ours.repeatEnd == full.repeatend(), "repeatEnd");
                                 check(ours.groupId == full.groupid(), "groupId");
                                 check(ours.diamondCount == full.gift().diamondcount(), "diamondCount");
                               });
  compare<douyin::LikeMessage>(bytes, decodeLike, decodeLikeEvent,
                               [](const LikeEvent& ours, const douyin::LikeMessage& full) {
                                 check(ours.userId == full.user().id(), "like user id");
                                 check(ours.nickname == full.user().nickname(), "like nickName");
                                 check(ours.count == full.count(), "count");
                                 check(ours.total == full.total(), "total");
                               });
  compare<douyin::MemberMessage>(bytes, decodeMember, decodeMemberEvent,
                                 [](const MemberEvent& ours, const douyin::MemberMessage& full) {
                                   check(ours.userId == full.user().id(), "member user id");
                                   check(ours.nickname == full.user().nickname(), "member nickName");
                                 });
}

// The envelope views against the generated PushFrame and Response. The number of messages
// agrees also on damaged records; numbers, flags and texts are compared on clean records only
// (see sameNumber; texts cut short by the end of the data are left empty by us, while the
// generated parser may keep a part).
void envelope(std::string_view bytes, const ReceivedFrame& ours, std::string_view plain, bool readable) {
  douyin::PushFrame fullFrame;
  bool frameClean = fullFrame.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  check(sameNumber(ours.logId, fullFrame.logid(), frameClean), "logId");
  PushFrameView frame = decodePushFrame(bytes);
  if (frameClean) {
    check(frame.payload == fullFrame.payload(), "frame payload");
    // The last compress_type header counts, as the decoder keeps it.
    std::optional<std::string> compressType;
    for (const douyin::HeadersList& header : fullFrame.headerslist()) {
      if (header.key() == "compress_type") compressType = header.value();
    }
    check(frame.hasCompressType == compressType.has_value(), "compress_type present");
    if (compressType) check(frame.compressType == *compressType, "compress_type value");
  }
  if (!readable) {
    check(!ours.needAck && ours.internalExt.empty() && ours.messages.empty(), "a payload that cannot be read");
    return;
  }
  douyin::Response full;
  bool clean = full.ParsePartialFromArray(plain.data(), static_cast<int>(plain.size()));
  check(sameNumber(ours.needAck, full.needack(), clean), "needAck");
  check(ours.messages.size() == static_cast<size_t>(full.messageslist_size()), "number of messages");
  if (!clean) return;
  check(ours.internalExt == full.internalext(), "internalExt");
  for (size_t i = 0; i < ours.messages.size(); ++i) {
    const douyin::Message& message = full.messageslist(static_cast<int>(i));
    check(ours.messages[i].method == message.method(), "method");
    check(ours.messages[i].payload == message.payload(), "message payload");
    check(ours.messages[i].msgId == static_cast<uint64_t>(message.msgid()), "msgId");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FrameDecoder decoder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ReceivedFrame& frame = decoder.decode(bytes);
  if (frame.needAck) (void)buildAck(frame.logId, frame.internalExt);
  // What the decoder should have read: by the frame's own rule, gzip, the payload as it stands, or
  // nothing.
  const PushFrameView pushFrame = decodePushFrame(bytes);
  switch (payloadEncodingOf(pushFrame)) {
    case PayloadEncoding::Gzip: {
      ovantra::Result<std::string> plain = decompressGzip(pushFrame.payload);
      envelope(bytes, frame, plain ? std::string_view(plain.value()) : std::string_view(), plain.ok());
      break;
    }
    case PayloadEncoding::Plain:
      envelope(bytes, frame, pushFrame.payload, true);
      break;
    case PayloadEncoding::Unknown:
      envelope(bytes, frame, {}, false);
      break;
  }
  for (const MessageView& message : frame.messages) differential(message.payload);
  (void)decompressGzip(bytes);
  differential(bytes);
  return 0;
}
