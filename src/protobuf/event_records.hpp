#pragma once
// Decoders for the four live event records, straight into the event values of events.hpp. Each
// walks the whole record by the schema with the generated parser's rules (see wire.hpp) but
// keeps only the fields the event holds. Like the generated parser, a decoder stops at the
// first fault and keeps what it had decoded before; a string that is not valid UTF-8 is the
// fault itself and is not kept. Pure functions; safe from any thread.

#include <string_view>

#include "protobuf/events.hpp"

namespace ovantra::protobuf {

// Each fills `out` and returns true when the whole payload decoded cleanly.
bool decodeChat(std::string_view payload, ChatEvent& out);
bool decodeGift(std::string_view payload, GiftEvent& out);
bool decodeLike(std::string_view payload, LikeEvent& out);
bool decodeMember(std::string_view payload, MemberEvent& out);

// The msgId of an event record's `common` (field 1 of every live event record); 0 when the
// record has none or is damaged before it.
uint64_t commonMessageId(std::string_view payload);

// The same, for callers that use a damaged record as far as it goes.
ChatEvent decodeChatEvent(std::string_view payload);
GiftEvent decodeGiftEvent(std::string_view payload);
LikeEvent decodeLikeEvent(std::string_view payload);
MemberEvent decodeMemberEvent(std::string_view payload);

}  // namespace ovantra::protobuf
