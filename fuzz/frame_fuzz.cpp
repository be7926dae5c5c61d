// Fuzzes the receive path: frame bytes in, every decode step run. The event records are also
// decoded by the generated full parser, and the fields the program reads must agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
// every field the program reads. (On damaged ones the generated parser may keep a cut-off or
// invalid string, which the walker deliberately drops.)
template <typename Record, typename Walk, typename Compare>
void compare(std::string_view bytes, Walk walk, Compare fields) {
  Record ours, full;
  bool clean = walk(bytes, ours);
  bool fullClean = full.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  check(clean == fullClean, "whether the record is clean");
  if (clean) fields(ours, full);
}

void differential(std::string_view bytes) {
  compare<douyin::ChatMessage>(bytes, events::decodeChat, [](const auto& ours, const auto& full) {
    check(ours.has_user() == full.has_user(), "chat user");
    check(ours.user().nickname() == full.user().nickname(), "chat nickName");
    check(ours.content() == full.content(), "chat content");
  });
  compare<douyin::GiftMessage>(bytes, events::decodeGift, [](const auto& ours, const auto& full) {
    check(ours.user().nickname() == full.user().nickname(), "gift nickName");
    check(ours.has_gift() == full.has_gift(), "gift record");
    check(ours.gift().name() == full.gift().name(), "gift name");
    check(ours.combocount() == full.combocount(), "comboCount");
  });
  compare<douyin::LikeMessage>(bytes, events::decodeLike, [](const auto& ours, const auto& full) {
    check(ours.user().nickname() == full.user().nickname(), "like nickName");
    check(ours.count() == full.count(), "count");
    check(ours.total() == full.total(), "total");
  });
  compare<douyin::MemberMessage>(bytes, events::decodeMember, [](const auto& ours, const auto& full) {
    check(ours.user().nickname() == full.user().nickname(), "member nickName");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLibraryLogging();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  douyin::PushFrame frame = decodeFrame(bytes);
  douyin::Response response = unpackPayload(frame.payload());
  if (response.needack()) (void)buildAck(frame.logid(), response.internalext());
  for (const douyin::Message& message : response.messageslist()) {
    const std::string& method = message.method();
    if (method == "WebcastChatMessage") {
      (void)decodeChatMessage(message.payload());
    } else if (method == "WebcastGiftMessage") {
      (void)decodeGiftMessage(message.payload());
    } else if (method == "WebcastLikeMessage") {
      (void)decodeLikeMessage(message.payload());
    } else if (method == "WebcastMemberMessage") {
      (void)decodeMemberMessage(message.payload());
    }
    differential(message.payload());
  }
  (void)degzip(bytes);
  differential(bytes);
  return 0;
}
