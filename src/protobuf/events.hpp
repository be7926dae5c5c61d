#pragma once
// The live events the program reads, as plain values of our own. Each holds exactly the fields
// that the event decoders fill from the records (event_records.hpp); an absent embedded record
// reads as empty texts and zero numbers. Plain values: copy them freely between threads.

#include <cstdint>
#include <string>

namespace ovantra::protobuf {

// A viewer's comment (WebcastChatMessage).
struct ChatEvent {
  uint64_t userId = 0;
  std::string nickname;
  std::string content;
  bool operator==(const ChatEvent&) const = default;
};

// A gift (WebcastGiftMessage). comboCount is the count the program speaks; repeatCount,
// repeatEnd and groupId tell the steps of one combo apart.
struct GiftEvent {
  uint64_t userId = 0;
  std::string nickname;
  uint64_t giftId = 0;
  std::string giftName;
  uint64_t comboCount = 0;
  uint64_t repeatCount = 0;
  uint32_t repeatEnd = 0;
  uint64_t groupId = 0;
  uint32_t diamondCount = 0;  // the gift's price, per piece
  bool operator==(const GiftEvent&) const = default;
};

// Likes (WebcastLikeMessage): `count` of this batch, `total` of the room.
struct LikeEvent {
  uint64_t userId = 0;
  std::string nickname;
  uint64_t count = 0;
  uint64_t total = 0;
  bool operator==(const LikeEvent&) const = default;
};

// A viewer entering the room (WebcastMemberMessage).
struct MemberEvent {
  uint64_t userId = 0;
  std::string nickname;
  bool operator==(const MemberEvent&) const = default;
};

}  // namespace ovantra::protobuf
