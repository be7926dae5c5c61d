#pragma once
// Realistic pushed frames for benchmarks and fuzz seeds: records shaped like the live
// service's (users with avatars and badges, common headers, gifts with images).

#include <string>

#include "dy.pb.h"

namespace ovantra::testing {

douyin::User sampleUser(int seed);
douyin::ChatMessage sampleChat(int seed);
douyin::GiftMessage sampleGift(int seed);
douyin::LikeMessage sampleLike(int seed);
douyin::MemberMessage sampleMember(int seed);

// A Response of `count` messages of mixed kinds (chat, gift, like, member and one or two
// kinds that nobody decodes), in a deterministic order.
douyin::Response sampleResponse(int count);

// The whole WebSocket message: a PushFrame whose payload is the Response gzipped at `level`.
std::string sampleFrame(int count, int level = 6);

}  // namespace ovantra::testing
