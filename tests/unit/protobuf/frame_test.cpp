#include "protobuf/frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

std::string tag(uint32_t field, int wireType) { return varint((uint64_t{field} << 3) | static_cast<uint32_t>(wireType)); }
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

TEST(Degzip, IsAllOrNothing) {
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
    Result<std::string> result = degzip(c.input);
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result.value(), c.output) << c.name;
    }
  }
}

TEST(UnpackPayload, DecodesTheResponseOrGivesDefaults) {
  douyin::Response response;
  response.set_needack(true);
  response.set_internalext("ext");
  auto* message = response.add_messageslist();
  message->set_method("WebcastChatMessage");
  message->set_payload("x");
  std::string encoded = response.SerializeAsString();

  douyin::Response single = unpackPayload(gzip(encoded));
  EXPECT_TRUE(single.needack());
  EXPECT_EQ(single.internalext(), "ext");
  ASSERT_EQ(single.messageslist_size(), 1);
  EXPECT_EQ(single.messageslist(0).method(), "WebcastChatMessage");

  // Split across two members: the same Response.
  douyin::Response split = unpackPayload(gzip(encoded.substr(0, 5)) + gzip(encoded.substr(5)));
  EXPECT_EQ(split.SerializeAsString(), encoded);

  for (const std::string& broken : {std::string(), encoded, gzip(encoded) + "!"}) {
    douyin::Response empty = unpackPayload(broken);
    EXPECT_FALSE(empty.needack());
    EXPECT_EQ(empty.messageslist_size(), 0);
  }
}

TEST(DecodeFrame, IgnoresPayloadEncodingAndKeepsWhatCameBeforeDamage) {
  std::string frame = varintField(2, 77) + lengthDelimited(6, "deflate") + lengthDelimited(8, "payload");
  douyin::PushFrame decoded = decodeFrame(frame);
  EXPECT_EQ(decoded.logid(), 77u);
  EXPECT_EQ(decoded.payload(), "payload");

  douyin::PushFrame cut = decodeFrame(varintField(2, 77) + tag(8, 2) + varint(100) + "short");
  EXPECT_EQ(cut.logid(), 77u);
}

TEST(EventRecords, DecodeTheFieldsThatAreRead) {
  std::string user = lengthDelimited(3, "Alice");
  std::string chat = lengthDelimited(2, user) + lengthDelimited(3, "hello");
  EXPECT_EQ(decodeChatMessage(chat).user().nickname(), "Alice");
  EXPECT_EQ(decodeChatMessage(chat).content(), "hello");

  std::string gift = varintField(6, 3) + lengthDelimited(7, user) + lengthDelimited(15, lengthDelimited(16, "Rose"));
  douyin::GiftMessage giftMessage = decodeGiftMessage(gift);
  EXPECT_EQ(giftMessage.combocount(), 3u);
  EXPECT_EQ(giftMessage.user().nickname(), "Alice");
  EXPECT_EQ(giftMessage.gift().name(), "Rose");

  douyin::LikeMessage like = decodeLikeMessage(varintField(2, 15) + varintField(3, 1000) + lengthDelimited(5, user));
  EXPECT_EQ(like.count(), 15u);
  EXPECT_EQ(like.total(), 1000u);
  EXPECT_EQ(like.user().nickname(), "Alice");

  EXPECT_EQ(decodeMemberMessage(lengthDelimited(2, user)).user().nickname(), "Alice");
}

TEST(EventRecords, AbsentRecordsReadAsDefaults) {
  EXPECT_EQ(decodeChatMessage(lengthDelimited(3, "hello")).user().nickname(), "");
  douyin::GiftMessage gift = decodeGiftMessage(varintField(6, 3));
  EXPECT_EQ(gift.gift().name(), "");
  EXPECT_EQ(gift.combocount(), 3u);
  douyin::LikeMessage like = decodeLikeMessage("");
  EXPECT_EQ(like.count(), 0u);
  EXPECT_EQ(like.total(), 0u);
  EXPECT_EQ(decodeMemberMessage("").user().nickname(), "");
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

    douyin::GiftMessage walked;
    EXPECT_TRUE(events::decodeGift(encoded + varintField(6, 3), walked));
    EXPECT_EQ(walked.combocount(), 3u);
  }
}

TEST(EventRecords, TwoByteTagsDecode) {
  EXPECT_EQ(tag(1022, 0), bytes({0xF0, 0x3F}));
  std::string user = varintField(1022, 42) + lengthDelimited(1028, "id-42") + varintField(1045, 3) +
                     lengthDelimited(3, "Bob");
  douyin::User full;
  ASSERT_TRUE(full.ParseFromString(user));
  EXPECT_EQ(full.fanticketcount(), 42u);
  EXPECT_EQ(full.idstr(), "id-42");
  EXPECT_EQ(full.agerange(), 3u);

  douyin::MemberMessage walked;
  EXPECT_TRUE(events::decodeMember(lengthDelimited(2, user), walked));
  EXPECT_EQ(walked.user().nickname(), "Bob");
  // Field 1028 is a string: text that is not UTF-8 there stops the decode before nickName.
  std::string badIdStr = lengthDelimited(1028, "\xff") + lengthDelimited(3, "Bob");
  EXPECT_FALSE(events::decodeMember(lengthDelimited(2, badIdStr), walked = {}));
  EXPECT_EQ(walked.user().nickname(), "");
}

TEST(EventRecords, OpenEnumKeepsUnknownNumbers) {
  std::string landscape = lengthDelimited(5, varint(1) + varint(7));
  douyin::ChatMessage full;
  ASSERT_TRUE(full.ParseFromString(lengthDelimited(13, landscape)));
  ASSERT_EQ(full.landscapeareacommon().commenttypetagslist_size(), 2);
  EXPECT_EQ(full.landscapeareacommon().commenttypetagslist(1), 7);

  douyin::ChatMessage walked;
  EXPECT_TRUE(events::decodeChat(lengthDelimited(13, landscape) + lengthDelimited(3, "hi"), walked));
  EXPECT_EQ(walked.content(), "hi");
}

TEST(EventRecords, UnknownFieldsAndWrongWireTypesAreSkipped) {
  std::string user = lengthDelimited(3, "Alice");
  std::string chat = varintField(99, 5) + lengthDelimited(2, user) + lengthDelimited(100, "zzz") +
                     varintField(3, 12) /* content as a varint: wrong wire type */ + tag(101, 5) + "abcd" +
                     tag(102, 1) + "abcdefgh" + lengthDelimited(3, "hello");
  douyin::ChatMessage decoded = decodeChatMessage(chat);
  EXPECT_EQ(decoded.user().nickname(), "Alice");
  EXPECT_EQ(decoded.content(), "hello");
}

TEST(EventRecords, ACutRecordKeepsWhatCameBeforeTheCut) {
  std::string user = lengthDelimited(3, "Alice");
  std::string like = varintField(2, 15) + lengthDelimited(5, user) + tag(3, 0);  // total's value is missing
  douyin::LikeMessage decoded = decodeLikeMessage(like);
  EXPECT_EQ(decoded.count(), 15u);
  EXPECT_EQ(decoded.user().nickname(), "Alice");
  EXPECT_EQ(decoded.total(), 0u);

  std::string chat = lengthDelimited(3, "hello") + tag(2, 2) + varint(50) + "\x1a\x05Ali";
  EXPECT_EQ(decodeChatMessage(chat).content(), "hello");
}

TEST(EventRecords, ARecordCutInsideAnEmbeddedRecordKeepsItsWholeFields) {
  // The user record claims 40 bytes but only its nickName arrived before the cut.
  std::string chat = lengthDelimited(3, "hello") + tag(2, 2) + varint(40) + lengthDelimited(3, "Alice");
  douyin::ChatMessage decoded = decodeChatMessage(chat);
  EXPECT_EQ(decoded.content(), "hello");
  EXPECT_EQ(decoded.user().nickname(), "Alice");

  // A string cut short is not kept.
  EXPECT_EQ(decodeChatMessage(tag(3, 2) + varint(10) + "hel").content(), "");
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
    douyin::ChatMessage decoded = decodeChatMessage(c.payload);
    EXPECT_EQ(decoded.user().nickname(), c.nickName) << c.name;
    EXPECT_EQ(decoded.content(), c.content) << c.name;
  }
}

TEST(EventRecords, GroupsAndLargeFieldNumbersAreSkipped) {
  std::string group = tag(50, 3) + varintField(1, 5) + tag(51, 3) + tag(51, 4) + tag(50, 4);
  std::string fiveByteTag = bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x7F}) + varint(9);  // Beyond 2^29: unknown varint.
  std::string like = varintField(2, 15) + group + fiveByteTag + varintField(3, 99);
  douyin::LikeMessage decoded = decodeLikeMessage(like);
  EXPECT_EQ(decoded.count(), 15u);
  EXPECT_EQ(decoded.total(), 99u);

  std::string unbalanced = varintField(2, 15) + tag(50, 3) + tag(49, 4) + varintField(3, 99);
  EXPECT_EQ(decodeLikeMessage(unbalanced).total(), 0u);
}

TEST(EventRecords, RepeatedEmbeddedRecordsMergeAndScalarsTakeTheLastValue) {
  std::string gift = lengthDelimited(15, lengthDelimited(16, "Rose")) + varintField(6, 1) +
                     lengthDelimited(15, varintField(5, 463)) + varintField(6, 3);
  douyin::GiftMessage decoded = decodeGiftMessage(gift);
  EXPECT_EQ(decoded.gift().name(), "Rose");
  EXPECT_EQ(decoded.combocount(), 3u);
}

// The protobuf library reports invalid UTF-8 on its own; pushed data must not make it write.
TEST(EventRecords, InvalidUtf8WritesNothingToStandardError) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  std::string path = (std::filesystem::temp_directory_path() / "ovantra-stderr-XXXXXX").string();
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  douyin::ChatMessage chat =
      decodeChatMessage(lengthDelimited(3, "ok") + lengthDelimited(2, lengthDelimited(3, "bad\xff\xfe")));
  std::string ack = buildAck(1, "bad\xff");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string written = ovantra::testing::readFile(path);
  unlink(path.c_str());
  EXPECT_EQ(written, "");
  EXPECT_EQ(chat.content(), "ok");
  EXPECT_EQ(ack, bytes({0x10, 0x01, 0x3A, 0x04, 'b', 'a', 'd', 0xFF}));
}

}  // namespace
}  // namespace ovantra::protobuf
