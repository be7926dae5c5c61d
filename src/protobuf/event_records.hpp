#pragma once
// A decoder for the four live event records that walks the whole record by the schema, with
// the usual proto3 rules (unknown numbers and wrong wire types skipped, packed and unpacked
// lists, UTF-8 checked in every string, embedded records merged), but keeps only the fields
// the program reads. It allocates nothing for the fields it ignores, which is most of a record.
// Like the generated parser, it stops at the first fault and keeps what it had decoded before.
// A string that is not valid UTF-8 is the fault itself and is not kept.

#include <string_view>

#include "dy.pb.h"

namespace ovantra::protobuf::events {

// Each returns true when the whole payload decoded cleanly.
bool decodeChat(std::string_view payload, douyin::ChatMessage& out);
bool decodeGift(std::string_view payload, douyin::GiftMessage& out);
bool decodeLike(std::string_view payload, douyin::LikeMessage& out);
bool decodeMember(std::string_view payload, douyin::MemberMessage& out);

}  // namespace ovantra::protobuf::events
