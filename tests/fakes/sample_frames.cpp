#include "sample_frames.hpp"

#include <functional>
#include <string_view>

#include "test_support.hpp"

namespace ovantra::testing {
namespace {

// Real records are full of content hashes and opaque ids, which is what makes them compress
// only a few times over; a deterministic generator keeps the frames reproducible.
std::string token(uint64_t seed, size_t length, std::string_view alphabet) {
  std::string out;
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (size_t i = 0; i < length; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    out.push_back(alphabet[(state * 0x2545F4914F6CDD1DULL >> 33) % alphabet.size()]);
  }
  return out;
}

std::string hexToken(uint64_t seed, size_t length) { return token(seed, length, "0123456789abcdef"); }

uint64_t hashOf(const std::string& name) { return std::hash<std::string>{}(name); }

void fillImage(douyin::Image* image, const std::string& name) {
  std::string hash = hexToken(hashOf(name), 32);
  for (int i = 1; i <= 3; ++i) {
    image->add_urllistlist("https://p" + std::to_string(i) + "-webcast.douyinpic.com/img/webcast/" + hash +
                           "~tplv-obj:100:100.webp?x-expires=" + std::to_string(1702000000 + hashOf(name) % 100000) +
                           "&x-signature=" + token(hashOf(name) + static_cast<uint64_t>(i), 28,
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"));
  }
  image->set_uri("webcast/" + hash);
  image->set_height(100);
  image->set_width(100);
  image->set_avgcolor("#8E8E8E");
}

void fillCommon(douyin::Common* common, const std::string& method, int seed) {
  common->set_method(method);
  common->set_msgid(7312345678901234567ULL + static_cast<uint64_t>(seed));
  common->set_roomid(7312000000000000000ULL);
  common->set_createtime(1702000000000ULL + static_cast<uint64_t>(seed));
  common->set_isshowmsg(true);
  common->set_describe("{$user} 来了");
  common->set_priorityscore(8000);
}

}  // namespace

douyin::User sampleUser(int seed) {
  douyin::User user;
  user.set_id(100000000000ULL + static_cast<uint64_t>(seed));
  user.set_shortid(2000000000ULL + static_cast<uint64_t>(seed));
  user.set_nickname("观众" + std::to_string(seed) + "号🌸");
  user.set_gender(seed % 2 + 1);
  user.set_level(seed % 50);
  fillImage(user.mutable_avatarthumb(), "avatar-" + std::to_string(seed));
  for (int i = 0; i < 2; ++i) fillImage(user.add_badgeimagelist(), "badge-" + std::to_string(i));
  user.mutable_followinfo()->set_followingcount(120);
  user.mutable_followinfo()->set_followercount(35);
  user.mutable_followinfo()->set_followercountstr("35");
  user.set_displayid("dy" + std::to_string(seed * 7919));
  user.set_secuid("MS4wLjABAAAA" + token(static_cast<uint64_t>(seed) + 77, 43,
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  user.set_idstr(std::to_string(100000000000ULL + static_cast<uint64_t>(seed)));
  return user;
}

douyin::ChatMessage sampleChat(int seed) {
  douyin::ChatMessage chat;
  fillCommon(chat.mutable_common(), "WebcastChatMessage", seed);
  *chat.mutable_user() = sampleUser(seed);
  chat.set_content("主播好厉害！今天唱什么歌？ #" + std::to_string(seed));
  chat.set_eventtime(1702000000 + static_cast<uint64_t>(seed));
  chat.mutable_landscapeareacommon()->set_showhead(true);
  chat.mutable_landscapeareacommon()->add_commenttypetagslist(douyin::COMMENTTYPETAGSTAR);
  return chat;
}

douyin::GiftMessage sampleGift(int seed) {
  douyin::GiftMessage gift;
  fillCommon(gift.mutable_common(), "WebcastGiftMessage", seed);
  gift.set_giftid(463);
  gift.set_groupcount(1);
  gift.set_repeatcount(static_cast<uint64_t>(seed % 5 + 1));
  gift.set_combocount(static_cast<uint64_t>(seed % 5 + 1));
  *gift.mutable_user() = sampleUser(seed);
  auto* giftStruct = gift.mutable_gift();
  giftStruct->set_name("小心心");
  giftStruct->set_describe("送出了 小心心");
  giftStruct->set_id(463);
  giftStruct->set_diamondcount(1);
  fillImage(giftStruct->mutable_image(), "gift-463");
  gift.add_minassetsetlist(1);
  gift.add_minassetsetlist(2);
  gift.set_traceid("trace-" + std::to_string(seed));
  return gift;
}

douyin::LikeMessage sampleLike(int seed) {
  douyin::LikeMessage like;
  fillCommon(like.mutable_common(), "WebcastLikeMessage", seed);
  like.set_count(static_cast<uint64_t>(seed % 15 + 1));
  like.set_total(123456 + static_cast<uint64_t>(seed));
  *like.mutable_user() = sampleUser(seed);
  return like;
}

douyin::MemberMessage sampleMember(int seed) {
  douyin::MemberMessage member;
  fillCommon(member.mutable_common(), "WebcastMemberMessage", seed);
  *member.mutable_user() = sampleUser(seed);
  member.set_membercount(5321);
  member.set_action(1);
  return member;
}

douyin::Response sampleResponse(int count) {
  douyin::Response response;
  for (int i = 0; i < count; ++i) {
    douyin::Message* message = response.add_messageslist();
    message->set_msgid(7312345678901234567LL + i);
    switch (i % 6) {
      case 0:
        message->set_method("WebcastChatMessage");
        message->set_payload(sampleChat(i).SerializeAsString());
        break;
      case 1:
        message->set_method("WebcastMemberMessage");
        message->set_payload(sampleMember(i).SerializeAsString());
        break;
      case 2:
        message->set_method("WebcastLikeMessage");
        message->set_payload(sampleLike(i).SerializeAsString());
        break;
      case 3:
        message->set_method("WebcastGiftMessage");
        message->set_payload(sampleGift(i).SerializeAsString());
        break;
      case 4:
        message->set_method("WebcastChatMessage");
        message->set_payload(sampleChat(i).SerializeAsString());
        break;
      default:
        // A kind nobody decodes: room statistics.
        message->set_method("WebcastRoomUserSeqMessage");
        message->set_payload(std::string(180, static_cast<char>(0x08 + i)));
        break;
    }
  }
  response.set_cursor("t-1702000000000_r-1_d-1_u-1_h-1");
  response.set_fetchinterval(1000);
  response.set_now(1702000000000ULL);
  response.set_internalext("internal_src:dim|wss_push_room_id:7312000000000000000|fetch_time:1702000000000|seq:1");
  (*response.mutable_routeparams())["sticky_key"] = "7312000000000000000";
  response.set_needack(true);
  return response;
}

std::string sampleFrame(int count, int level) {
  douyin::PushFrame frame;
  frame.set_seqid(1);
  frame.set_logid(7312345678901234567ULL);
  frame.set_service(5);
  frame.set_method(8);
  frame.set_payloadencoding("gzip");
  frame.set_payloadtype("msg");
  frame.set_payload(gzip(sampleResponse(count).SerializeAsString(), level));
  return frame.SerializeAsString();
}

}  // namespace ovantra::testing
