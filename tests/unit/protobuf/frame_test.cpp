#include "protobuf/frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "dy.pb.h"
#include "protobuf/event_records.hpp"
#include "test_support.hpp"

namespace ovantra::protobuf {
namespace {

using ovantra::testing::gzip;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string tag(uint32_t field, int wireType) {
  return varint((uint64_t{field} << 3) | static_cast<uint32_t>(wireType));
}
std::string lengthDelimited(uint32_t field, std::string_view body) {
  return tag(field, 2) + varint(body.size()) + std::string(body);
}
std::string varintField(uint32_t field, uint64_t value) { return tag(field, 0) + varint(value); }

TEST(OutgoingFrames, HaveTheExactBytes) {
  EXPECT_EQ(buildHeartbeat(), bytes({0x3A, 0x02, 0x62, 0x68}));
  struct Case {
    uint64_t logId;
    std::string internalExt;
    std::string expected;
  } cases[] = {
      {300, "abc", bytes({0x10, 0xAC, 0x02, 0x3A, 0x03, 0x61, 0x62, 0x63})},
      {0, "", ""},
      {0, "abc", bytes({0x3A, 0x03, 0x61, 0x62, 0x63})},
      {300, "", bytes({0x10, 0xAC, 0x02})},
      {UINT64_MAX, "", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) EXPECT_EQ(buildAck(c.logId, c.internalExt), c.expected) << c.logId;
}

TEST(DecompressGzip, IsAllOrNothing) {
  std::string first = gzip("hello ");
  std::string second = gzip("world");
  std::string badCrc = first;
  badCrc[badCrc.size() - 6] ^= 0x01;  // Inside the CRC-32 of the trailer.
  std::string badLength = first;
  badLength[badLength.size() - 1] ^= 0x01;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string output;
  } cases[] = {
      {"one member", first, true, "hello "},
      {"two members", first + second, true, "hello world"},
      {"empty member output", gzip(""), true, ""},
      {"bad crc", badCrc, false, ""},
      {"bad length", badLength, false, ""},
      {"truncated", first.substr(0, first.size() - 3), false, ""},
      {"truncated second member", first + second.substr(0, 12), false, ""},
      {"trailing garbage", first + "xyz", false, ""},
      {"trailing zero byte", first + std::string(1, '\0'), false, ""},
      {"not gzip", "plain text, not compressed", false, ""},
      {"empty payload", "", false, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> result = decompressGzip(c.input);
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result.value(), c.output) << c.name;
    }
  }
}

std::string encodedChat() {
  douyin::Response response;
  auto* message = response.add_messageslist();
  message->set_method("WebcastChatMessage");
  message->set_payload("x");
  return response.SerializeAsString();
}

// A frame whose payload is `payload`, as the service sends it.
std::string frameWith(std::string_view payload, uint64_t logId = 0) {
  return (logId ? varintField(2, logId) : std::string()) + lengthDelimited(6, "gzip") + lengthDelimited(8, payload);
}

TEST(FrameDecoder, DecodesTheResponseOrGivesDefaults) {
  douyin::Response response;
  response.set_needack(true);
  response.set_internalext("ext");
  auto* message = response.add_messageslist();
  message->set_method("WebcastChatMessage");
  message->set_payload("x");
  response.add_messageslist()->set_method("WebcastLikeMessage");
  std::string encoded = response.SerializeAsString();

  FrameDecoder decoder;
  const ReceivedFrame& single = decoder.decode(frameWith(gzip(encoded), 12));
  EXPECT_EQ(single.logId, 12u);
  EXPECT_TRUE(single.needAck);
  EXPECT_EQ(single.internalExt, "ext");
  ASSERT_EQ(single.messages.size(), 2u);
  EXPECT_EQ(single.messages[0].method, "WebcastChatMessage");
  EXPECT_EQ(single.messages[0].payload, "x");
  EXPECT_EQ(single.messages[1].method, "WebcastLikeMessage");
  EXPECT_EQ(single.messages[1].payload, "");

  // Split across two members: the same Response.
  const ReceivedFrame& split = decoder.decode(frameWith(gzip(encoded.substr(0, 5)) + gzip(encoded.substr(5))));
  EXPECT_EQ(split.logId, 0u);
  EXPECT_TRUE(split.needAck);
  EXPECT_EQ(split.internalExt, "ext");
  ASSERT_EQ(split.messages.size(), 2u);
  EXPECT_EQ(split.messages[0].method, "WebcastChatMessage");

  // The decoder starts afresh with every frame, whatever came before.
  for (const std::string& broken : {std::string(), gzip(encoded) + "!", gzip(encoded).substr(0, 12)}) {
    const ReceivedFrame& empty = decoder.decode(frameWith(broken));
    EXPECT_FALSE(empty.needAck);
    EXPECT_EQ(empty.internalExt, "");
    EXPECT_EQ(empty.messages.size(), 0u);
  }
}

std::string header(std::string_view key, std::string_view value) {
  return lengthDelimited(5, lengthDelimited(1, key) + lengthDelimited(2, value));
}

TEST(FrameDecoder, ReadsThePayloadAsItsHeadersAndItsFirstBytesSay) {
  douyin::Response response;
  response.set_needack(true);
  response.add_messageslist()->set_method("WebcastGiftMessage");
  const std::string plain = response.SerializeAsString();
  const std::string zipped = gzip(plain);
  struct Case {
    const char* name;
    std::string headers;
    std::string payload;
    PayloadEncoding encoding;
    bool decoded;
  };
  const std::vector<Case> table = {
      {"gzip, no header", "", zipped, PayloadEncoding::Gzip, true},
      {"plain, no header", "", plain, PayloadEncoding::Plain, true},
      {"plain, none", header("compress_type", "none"), plain, PayloadEncoding::Plain, true},
      {"plain, empty value", header("compress_type", ""), plain, PayloadEncoding::Plain, true},
      {"gzip, said gzip", header("compress_type", "gzip"), zipped, PayloadEncoding::Gzip, true},
      {"plain, said gzip", header("compress_type", "gzip"), plain, PayloadEncoding::Gzip, false},
      {"gzip under a wrong header", header("compress_type", "none"), zipped, PayloadEncoding::Gzip, true},
      {"gzip under an unknown one", header("compress_type", "br"), zipped, PayloadEncoding::Gzip, true},
      {"plain under an unknown one", header("compress_type", "br"), plain, PayloadEncoding::Unknown, false},
      {"among other headers", header("im-cursor", "t-1") + header("compress_type", "gzip") + header("x", "y"),
       plain, PayloadEncoding::Gzip, false},
      {"other headers alone", header("im-cursor", "t-1") + header("compress", "gzip"), plain,
       PayloadEncoding::Plain, true},
      {"the last one counts", header("compress_type", "gzip") + header("compress_type", "none"), plain,
       PayloadEncoding::Plain, true},
  };
  FrameDecoder decoder;
  FrameDecoder alwaysGzip(PayloadRule::AlwaysGzip);
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::string frame = varintField(2, 9) + c.headers + lengthDelimited(8, c.payload);
    EXPECT_EQ(payloadEncodingOf(decodePushFrame(frame)), c.encoding);
    const ReceivedFrame& got = decoder.decode(frame);
    EXPECT_EQ(got.logId, 9u);
    EXPECT_EQ(got.needAck, c.decoded);
    ASSERT_EQ(got.messages.size(), c.decoded ? 1u : 0u);
    if (c.decoded) {
      EXPECT_EQ(got.messages[0].method, "WebcastGiftMessage");
    }
    // The 2023 rule: gzip whatever the frame says.
    EXPECT_EQ(alwaysGzip.decode(frame).messages.size(), c.payload == zipped ? 1u : 0u);
  }
}

TEST(FrameDecoder, LargePayloadsGrowTheBufferAndSmallOnesReuseIt) {
  douyin::Response response;
  for (int i = 0; i < 200; ++i) {
    auto* message = response.add_messageslist();
    message->set_method("m" + std::to_string(i));
    message->set_payload(std::string(1000, static_cast<char>('a' + i % 26)));
  }
  const std::string big = response.SerializeAsString();
  // The trailer's size is believed only so far: a member that compresses very well still fits.
  FrameDecoder decoder;
  for (int round = 0; round < 2; ++round) {
    const ReceivedFrame& frame = decoder.decode(frameWith(gzip(big, 9)));
    ASSERT_EQ(frame.messages.size(), 200u);
    EXPECT_EQ(frame.messages[199].method, "m199");
    EXPECT_EQ(frame.messages[199].payload, std::string(1000, 'a' + 199 % 26));
    const ReceivedFrame& small = decoder.decode(frameWith(gzip(encodedChat())));
    ASSERT_EQ(small.messages.size(), 1u);
    EXPECT_EQ(small.messages[0].method, "WebcastChatMessage");
  }
}

// Damage in the envelope keeps what came before it, as the generated parser does: a Message
// cut short or stopped by a bad string still counts with the fields it had.
TEST(DecodeResponse, KeepsWhatCameBeforeDamage) {
  const std::string chat = lengthDelimited(1, lengthDelimited(1, "WebcastChatMessage") + lengthDelimited(2, "p"));
  struct Case {
    const char* name;
    std::string plain;
    bool needAck;
    std::string internalExt;
    std::vector<std::pair<std::string, std::string>> messages;
  } cases[] = {
      {"clean", chat + varintField(9, 1) + lengthDelimited(5, "e"), true, "e", {{"WebcastChatMessage", "p"}}},
      {"needAck after damage is lost", chat + tag(0, 0) + varintField(9, 1), false, "", {{"WebcastChatMessage", "p"}}},
      {"message cut inside its payload",
       varintField(9, 1) + tag(1, 2) + varint(40) + lengthDelimited(1, "M") + tag(2, 2) + varint(30) + "abc",
       true,
       "",
       {{"M", ""}}},
      {"message cut after its payload",
       tag(1, 2) + varint(40) + lengthDelimited(1, "M") + lengthDelimited(2, "xyz"),
       false,
       "",
       {{"M", "xyz"}}},
      {"method not UTF-8 is kept and stops",
       lengthDelimited(1, lengthDelimited(1, "M\xff") + lengthDelimited(2, "p")),
       false,
       "",
       {{"M\xff", ""}}},
      {"internalExt not UTF-8 is kept and stops",
       varintField(9, 1) + lengthDelimited(5, "e\xc0\x80") + chat,
       true,
       "e\xc0\x80",
       {}},
      {"payload is bytes, not text",
       lengthDelimited(1, lengthDelimited(2, "\xff") + lengthDelimited(1, "M")),
       false,
       "",
       {{"M", "\xff"}}},
      {"later needAck wins", varintField(9, 1) + varintField(9, 0), false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseView view;
    decodeResponse(c.plain, view);
    EXPECT_EQ(view.needAck, c.needAck);
    EXPECT_EQ(view.internalExt, c.internalExt);
    std::vector<std::pair<std::string, std::string>> messages;
    for (const MessageView& m : view.messages) messages.emplace_back(m.method, m.payload);
    EXPECT_EQ(messages, c.messages);
    // The generated parser reads the same.
    douyin::Response full;
    (void)full.ParsePartialFromString(c.plain);
    EXPECT_EQ(full.needack(), c.needAck);
    EXPECT_EQ(full.internalext(), c.internalExt);
    ASSERT_EQ(static_cast<size_t>(full.messageslist_size()), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(full.messageslist(static_cast<int>(i)).method(), c.messages[i].first);
    }
  }
}

TEST(DecodeFrame, IgnoresPayloadEncodingAndKeepsWhatCameBeforeDamage) {
  std::string frame = varintField(2, 77) + lengthDelimited(6, "deflate") + lengthDelimited(8, "payload");
  PushFrameView decoded = decodePushFrame(frame);
  EXPECT_EQ(decoded.logId, 77u);
  EXPECT_EQ(decoded.payload, "payload");

  PushFrameView cut = decodePushFrame(varintField(2, 77) + tag(8, 2) + varint(100) + "short");
  EXPECT_EQ(cut.logId, 77u);
  EXPECT_EQ(cut.payload, "");

  // A second logId whose varint never ends is the damage; the one read before it stays (the
  // generated parser would leave 0 here).
  PushFrameView overlong = decodePushFrame(varintField(2, 77) + tag(2, 0) + std::string(11, '\xff'));
  EXPECT_EQ(overlong.logId, 77u);
  // A logId cut off by the end of the data was never read (the generated parser keeps the bits so
  // far).
  PushFrameView unfinished = decodePushFrame(varintField(1, 1) + tag(2, 0) + std::string(9, '\x8f'));
  EXPECT_EQ(unfinished.logId, 0u);
}

TEST(EventRecords, DecodeTheFieldsThatAreRead) {
  std::string user = lengthDelimited(3, "Alice");
  std::string chat = lengthDelimited(2, user) + lengthDelimited(3, "hello");
  EXPECT_EQ(decodeChatEvent(chat).nickname, "Alice");
  EXPECT_EQ(decodeChatEvent(chat).content, "hello");

  std::string gift = varintField(6, 3) + lengthDelimited(7, user) + lengthDelimited(15, lengthDelimited(16, "Rose"));
  GiftEvent giftMessage = decodeGiftEvent(gift);
  EXPECT_EQ(giftMessage.comboCount, 3u);
  EXPECT_EQ(giftMessage.nickname, "Alice");
  EXPECT_EQ(giftMessage.giftName, "Rose");

  LikeEvent like = decodeLikeEvent(varintField(2, 15) + varintField(3, 1000) + lengthDelimited(5, user));
  EXPECT_EQ(like.count, 15u);
  EXPECT_EQ(like.total, 1000u);
  EXPECT_EQ(like.nickname, "Alice");

  EXPECT_EQ(decodeMemberEvent(lengthDelimited(2, user)).nickname, "Alice");
}

// Every field an event holds, written by the generated serialiser and read back by ours.
TEST(EventRecords, EveryEventFieldComesFromItsRecordField) {
  douyin::User user;
  user.set_id(1234567890123ULL);
  user.set_nickname("小明");
  user.set_shortid(9);  // near the kept fields, not kept

  douyin::ChatMessage chat;
  *chat.mutable_user() = user;
  chat.set_content("你好");
  EXPECT_EQ(decodeChatEvent(chat.SerializeAsString()), (ChatEvent{1234567890123ULL, "小明", "你好"}));

  douyin::GiftMessage gift;
  *gift.mutable_user() = user;
  gift.set_giftid(463);
  gift.set_combocount(5);
  gift.set_repeatcount(4);
  gift.set_repeatend(1);
  gift.set_groupid(1702000000123ULL);
  gift.set_groupcount(10);  // not kept
  gift.mutable_gift()->set_name("小心心");
  gift.mutable_gift()->set_diamondcount(4294967295u);
  gift.mutable_gift()->set_id(999);   // the gift record's own id is not the event's giftId
  gift.mutable_touser()->set_id(77);  // nor is the receiver the sender
  EXPECT_EQ(decodeGiftEvent(gift.SerializeAsString()),
            (GiftEvent{1234567890123ULL, "小明", 463, "小心心", 5, 4, 1, 1702000000123ULL, 4294967295u}));

  douyin::LikeMessage like;
  *like.mutable_user() = user;
  like.set_count(15);
  like.set_total(99999);
  EXPECT_EQ(decodeLikeEvent(like.SerializeAsString()), (LikeEvent{1234567890123ULL, "小明", 15, 99999}));

  douyin::MemberMessage member;
  *member.mutable_user() = user;
  member.mutable_operator_()->set_id(5);  // the operator is not the member
  EXPECT_EQ(decodeMemberEvent(member.SerializeAsString()), (MemberEvent{1234567890123ULL, "小明"}));
}

// uint32 fields keep the low 32 bits of a longer varint, like the generated parser.
TEST(EventRecords, Uint32FieldsKeepTheirLow32Bits) {
  std::string gift = varintField(9, 0x100000002ULL) + lengthDelimited(15, varintField(12, 0x1FFFFFFFFULL));
  GiftEvent decoded = decodeGiftEvent(gift);
  douyin::GiftMessage full;
  ASSERT_TRUE(full.ParseFromString(gift));
  EXPECT_EQ(decoded.repeatEnd, full.repeatend());
  EXPECT_EQ(decoded.repeatEnd, 2u);
  EXPECT_EQ(decoded.diamondCount, full.gift().diamondcount());
  EXPECT_EQ(decoded.diamondCount, 0xFFFFFFFFu);
}

TEST(EventRecords, AbsentRecordsReadAsDefaults) {
  EXPECT_EQ(decodeChatEvent(lengthDelimited(3, "hello")).nickname, "");
  GiftEvent gift = decodeGiftEvent(varintField(6, 3));
  EXPECT_EQ(gift.giftName, "");
  EXPECT_EQ(gift.comboCount, 3u);
  LikeEvent like = decodeLikeEvent("");
  EXPECT_EQ(like.count, 0u);
  EXPECT_EQ(like.total, 0u);
  EXPECT_EQ(decodeMemberEvent("").nickname, "");
}

// The schema's packed lists, two-byte tags and open enum are checked on the generated records
// (the schema itself), and the walker must take the same bytes cleanly and read on past them.
TEST(EventRecords, PackedAndUnpackedListsDecodeTheSame) {
  std::string packed = lengthDelimited(28, varint(1) + varint(300) + varint(UINT64_MAX));
  std::string unpacked = varintField(28, 1) + varintField(28, 300) + varintField(28, UINT64_MAX);
  std::string mixed = lengthDelimited(28, varint(1)) + varintField(28, 300) + varintField(28, UINT64_MAX);
  for (const std::string& encoded : {packed, unpacked, mixed}) {
    douyin::GiftMessage full;
    ASSERT_TRUE(full.ParseFromString(encoded));
    ASSERT_EQ(full.minassetsetlist_size(), 3);
    EXPECT_EQ(full.minassetsetlist(0), 1u);
    EXPECT_EQ(full.minassetsetlist(1), 300u);
    EXPECT_EQ(full.minassetsetlist(2), UINT64_MAX);

    GiftEvent walked;
    EXPECT_TRUE(decodeGift(encoded + varintField(6, 3), walked));
    EXPECT_EQ(walked.comboCount, 3u);
  }
}

TEST(EventRecords, TwoByteTagsDecode) {
  EXPECT_EQ(tag(1022, 0), bytes({0xF0, 0x3F}));
  std::string user =
      varintField(1022, 42) + lengthDelimited(1028, "id-42") + varintField(1045, 3) + lengthDelimited(3, "Bob");
  douyin::User full;
  ASSERT_TRUE(full.ParseFromString(user));
  EXPECT_EQ(full.fanticketcount(), 42u);
  EXPECT_EQ(full.idstr(), "id-42");
  EXPECT_EQ(full.agerange(), 3u);

  MemberEvent walked;
  EXPECT_TRUE(decodeMember(lengthDelimited(2, user), walked));
  EXPECT_EQ(walked.nickname, "Bob");
  // Field 1028 is a string: text that is not UTF-8 there stops the decode before nickName.
  std::string badIdStr = lengthDelimited(1028, "\xff") + lengthDelimited(3, "Bob");
  EXPECT_FALSE(decodeMember(lengthDelimited(2, badIdStr), walked = {}));
  EXPECT_EQ(walked.nickname, "");
}

TEST(EventRecords, OpenEnumKeepsUnknownNumbers) {
  std::string landscape = lengthDelimited(5, varint(1) + varint(7));
  douyin::ChatMessage full;
  ASSERT_TRUE(full.ParseFromString(lengthDelimited(13, landscape)));
  ASSERT_EQ(full.landscapeareacommon().commenttypetagslist_size(), 2);
  EXPECT_EQ(full.landscapeareacommon().commenttypetagslist(1), 7);

  ChatEvent walked;
  EXPECT_TRUE(decodeChat(lengthDelimited(13, landscape) + lengthDelimited(3, "hi"), walked));
  EXPECT_EQ(walked.content, "hi");
}

TEST(EventRecords, UnknownFieldsAndWrongWireTypesAreSkipped) {
  std::string user = lengthDelimited(3, "Alice");
  std::string chat = varintField(99, 5) + lengthDelimited(2, user) + lengthDelimited(100, "zzz") +
                     varintField(3, 12) /* content as a varint: wrong wire type */ + tag(101, 5) + "abcd" +
                     tag(102, 1) + "abcdefgh" + lengthDelimited(3, "hello");
  ChatEvent decoded = decodeChatEvent(chat);
  EXPECT_EQ(decoded.nickname, "Alice");
  EXPECT_EQ(decoded.content, "hello");
}

TEST(EventRecords, ACutRecordKeepsWhatCameBeforeTheCut) {
  std::string user = lengthDelimited(3, "Alice");
  std::string like = varintField(2, 15) + lengthDelimited(5, user) + tag(3, 0);  // total's value is missing
  LikeEvent decoded = decodeLikeEvent(like);
  EXPECT_EQ(decoded.count, 15u);
  EXPECT_EQ(decoded.nickname, "Alice");
  EXPECT_EQ(decoded.total, 0u);

  std::string chat = lengthDelimited(3, "hello") + tag(2, 2) + varint(50) + "\x1a\x05Ali";
  EXPECT_EQ(decodeChatEvent(chat).content, "hello");
}

TEST(EventRecords, ARecordCutInsideAnEmbeddedRecordKeepsItsWholeFields) {
  // The user record claims 40 bytes but only its nickName arrived before the cut.
  std::string chat = lengthDelimited(3, "hello") + tag(2, 2) + varint(40) + lengthDelimited(3, "Alice");
  ChatEvent decoded = decodeChatEvent(chat);
  EXPECT_EQ(decoded.content, "hello");
  EXPECT_EQ(decoded.nickname, "Alice");

  // A string cut short is not kept.
  EXPECT_EQ(decodeChatEvent(tag(3, 2) + varint(10) + "hel").content, "");
}

TEST(EventRecords, DecodingStopsAtAStringThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string payload;
    std::string nickName;
    std::string content;
  } cases[] = {
      {"bad nickName after content", lengthDelimited(3, "hi") + lengthDelimited(2, lengthDelimited(3, "A\xff")), "",
       "hi"},
      {"bad content stops what follows", lengthDelimited(3, "\xc0\x80") + lengthDelimited(2, lengthDelimited(3, "Bob")),
       "", ""},
      {"bad string in an ignored field",
       lengthDelimited(2, lengthDelimited(3, "Bob")) + lengthDelimited(6, "\xed\xa0\x80") + lengthDelimited(3, "x"),
       "Bob", ""},
      {"surrogate-free four-byte text is fine", lengthDelimited(3, "\xf0\x9f\x8c\xb8"), "", "\xf0\x9f\x8c\xb8"},
  };
  for (const Case& c : cases) {
    ChatEvent decoded = decodeChatEvent(c.payload);
    EXPECT_EQ(decoded.nickname, c.nickName) << c.name;
    EXPECT_EQ(decoded.content, c.content) << c.name;
  }
}

// The receive path checks a record only as far as a fault could change the event; the event
// is always the one the full walk gives, which stops at the first fault like the generated parser.
TEST(EventRecords, TheQuickWalkGivesTheSameEventsAsTheFullOne) {
  const std::string user = varintField(1, 9) + lengthDelimited(3, "Bob");
  const std::string badString = lengthDelimited(6, "\xc0\xaf");  // an ignored string field of chat and like
  struct Case {
    const char* name;
    std::string payload;
    std::string nickname;
    std::string content;
    bool clean;
  } cases[] = {
      {"fault after the last kept field", lengthDelimited(2, user) + lengthDelimited(3, "hi") + badString, "Bob", "hi",
       false},
      {"fault before a kept field", lengthDelimited(2, user) + badString + lengthDelimited(3, "hi"), "Bob", "", false},
      {"fault inside the user, content first",
       lengthDelimited(3, "hi") + lengthDelimited(2, user + lengthDelimited(5, "\xff")), "Bob", "hi", false},
      {"fault inside the user, content after",
       lengthDelimited(2, user + lengthDelimited(5, "\xff")) + lengthDelimited(3, "hi"), "Bob", "", false},
      {"a repeated field after a fault is not taken",
       lengthDelimited(3, "a") + lengthDelimited(13, lengthDelimited(4, "\xed\xa0\x80")) + lengthDelimited(3, "b"), "",
       "a", false},
      {"a repeated user after a fault is not merged",
       lengthDelimited(2, user) + lengthDelimited(20, "\xff") + lengthDelimited(2, lengthDelimited(3, "Zed")), "Bob",
       "", false},
      {"an embedded record cut short after the kept fields",
       lengthDelimited(2, user) + lengthDelimited(3, "hi") + tag(5, 2) + varint(50) + lengthDelimited(1, "u"), "Bob",
       "hi", false},
      {"clean, fields out of order", lengthDelimited(3, "hi") + varintField(4, 1) + lengthDelimited(2, user), "Bob",
       "hi", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatEvent full;
    EXPECT_EQ(decodeChat(c.payload, full), c.clean);
    EXPECT_EQ(full.nickname, c.nickname);
    EXPECT_EQ(full.content, c.content);
    EXPECT_EQ(decodeChatEvent(c.payload), full);
    douyin::ChatMessage generated;
    EXPECT_EQ(generated.ParsePartialFromString(c.payload), c.clean);
    if (c.clean) {
      EXPECT_EQ(generated.content(), c.content);
    }
  }
}

TEST(EventRecords, GroupsAndLargeFieldNumbersAreSkipped) {
  std::string group = tag(50, 3) + varintField(1, 5) + tag(51, 3) + tag(51, 4) + tag(50, 4);
  std::string fiveByteTag = bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x7F}) + varint(9);  // Beyond 2^29: unknown varint.
  std::string like = varintField(2, 15) + group + fiveByteTag + varintField(3, 99);
  LikeEvent decoded = decodeLikeEvent(like);
  EXPECT_EQ(decoded.count, 15u);
  EXPECT_EQ(decoded.total, 99u);

  std::string unbalanced = varintField(2, 15) + tag(50, 3) + tag(49, 4) + varintField(3, 99);
  EXPECT_EQ(decodeLikeEvent(unbalanced).total, 0u);
}

TEST(EventRecords, RepeatedEmbeddedRecordsMergeAndScalarsTakeTheLastValue) {
  std::string gift = lengthDelimited(15, lengthDelimited(16, "Rose")) + varintField(6, 1) +
                     lengthDelimited(15, varintField(5, 463)) + varintField(6, 3);
  GiftEvent decoded = decodeGiftEvent(gift);
  EXPECT_EQ(decoded.giftName, "Rose");
  EXPECT_EQ(decoded.comboCount, 3u);
}

// The protobuf library reports invalid UTF-8 on its own; pushed data must not make it write.
TEST(EventRecords, InvalidUtf8WritesNothingToStandardError) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  std::string path = (std::filesystem::temp_directory_path() / "ovantra-stderr-XXXXXX").string();
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  ChatEvent chat = decodeChatEvent(lengthDelimited(3, "ok") + lengthDelimited(2, lengthDelimited(3, "bad\xff\xfe")));
  std::string ack = buildAck(1, "bad\xff");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string written = ovantra::testing::readFile(path);
  unlink(path.c_str());
  EXPECT_EQ(written, "");
  EXPECT_EQ(chat.content, "ok");
  EXPECT_EQ(ack, bytes({0x10, 0x01, 0x3A, 0x04, 'b', 'a', 'd', 0xFF}));
}

}  // namespace
}  // namespace ovantra::protobuf
