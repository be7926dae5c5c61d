#include "protobuf/event_records.hpp"

#include "protobuf/wire.hpp"

namespace ovantra::protobuf {
namespace {

using wire::Capture;
using wire::Keep;

// The event records and every record embedded in them, as far as the walker must know them to
// check them: numbers, wire types and the strings that must be UTF-8.
struct Schema {
  wire::RecordSpec chat, gift, like, member, common, user, followInfo, image, imageContent, ninePatch, giftStruct,
      giftPriority, textEffect, textEffectDetail, text, textFormat, textPiece, textPieceUser, textPieceGift, patternRef,
      textPieceHeart, textPiecePatternRef, textPieceImage, publicAreaCommon, landscapeAreaCommon, effectConfig,
      stringMapEntry, doubleLikeDetail, displayControlInfo, picoDisplayInfo;
  // Any event record, as far as its common part: every record has it at field 1.
  wire::RecordSpec anyEvent;

  Schema() {
    using T = wire::FieldType;
    constexpr T V = T::Varint, S = T::String, M = T::Message, P = T::PackedVarint, RS = T::RepeatedString,
                RM = T::RepeatedMessage;
    chat.define({{1, M, &common},
                 {2, M, &user},
                 {3, S, nullptr},
                 {4, V, nullptr},
                 {5, M, &image},
                 {6, S, nullptr},
                 {7, M, &image},
                 {8, M, &publicAreaCommon},
                 {9, M, &image},
                 {11, V, nullptr},
                 {12, V, nullptr},
                 {13, M, &landscapeAreaCommon},
                 {15, V, nullptr},
                 {16, V, nullptr},
                 {17, V, nullptr},
                 {18, V, nullptr},
                 {20, S, nullptr},
                 {21, V, nullptr},
                 {22, M, &text}});
    gift.define({{1, M, &common},      {2, V, nullptr},        {3, V, nullptr},
                 {4, V, nullptr},      {5, V, nullptr},        {6, V, nullptr},
                 {7, M, &user},        {8, M, &user},          {9, V, nullptr},
                 {10, M, &textEffect}, {11, V, nullptr},       {12, V, nullptr},
                 {13, V, nullptr},     {14, M, &giftPriority}, {15, M, &giftStruct},
                 {16, S, nullptr},     {17, V, nullptr},       {18, M, &publicAreaCommon},
                 {19, M, &text},       {20, V, nullptr},       {25, V, nullptr},
                 {26, S, nullptr},     {27, S, nullptr},       {28, P, nullptr},
                 {29, V, nullptr},     {30, V, nullptr},       {32, P, nullptr},
                 {33, V, nullptr},     {34, V, nullptr},       {35, S, nullptr},
                 {36, V, nullptr}});
    like.define({{1, M, &common},
                 {2, V, nullptr},
                 {3, V, nullptr},
                 {4, V, nullptr},
                 {5, M, &user},
                 {6, S, nullptr},
                 {7, M, &doubleLikeDetail},
                 {8, M, &displayControlInfo},
                 {9, V, nullptr},
                 {10, S, nullptr},
                 {11, M, &picoDisplayInfo}});
    member.define({{1, M, &common},
                   {2, M, &user},
                   {3, V, nullptr},
                   {4, M, &user},
                   {5, V, nullptr},
                   {6, V, nullptr},
                   {7, V, nullptr},
                   {8, V, nullptr},
                   {9, V, nullptr},
                   {10, V, nullptr},
                   {11, S, nullptr},
                   {12, V, nullptr},
                   {13, M, &effectConfig},
                   {14, S, nullptr},
                   {15, M, &effectConfig},
                   {16, M, &image},
                   {17, M, &image},
                   {18, M, &text},
                   {19, M, &publicAreaCommon},
                   {20, V, nullptr},
                   {21, V, nullptr}});
    common.define({{1, S, nullptr},  {2, V, nullptr},  {3, V, nullptr},  {4, V, nullptr},  {5, V, nullptr},
                   {6, V, nullptr},  {7, S, nullptr},  {9, V, nullptr},  {10, V, nullptr}, {11, V, nullptr},
                   {12, S, nullptr}, {13, S, nullptr}, {14, S, nullptr}, {15, M, &user},   {17, V, nullptr},
                   {18, V, nullptr}, {19, V, nullptr}, {20, V, nullptr}, {21, V, nullptr}, {22, V, nullptr},
                   {23, V, nullptr}});
    user.define({{1, V, nullptr},   {2, V, nullptr},      {3, S, nullptr},  {4, V, nullptr},    {5, S, nullptr},
                 {6, V, nullptr},   {7, V, nullptr},      {8, S, nullptr},  {9, M, &image},     {10, M, &image},
                 {11, M, &image},   {12, V, nullptr},     {13, V, nullptr}, {14, S, nullptr},   {15, V, nullptr},
                 {16, V, nullptr},  {17, V, nullptr},     {18, V, nullptr}, {19, S, nullptr},   {20, V, nullptr},
                 {21, RM, &image},  {22, M, &followInfo}, {26, S, nullptr}, {27, M, &image},    {28, M, &image},
                 {29, RM, &image},  {38, S, nullptr},     {46, S, nullptr}, {1022, V, nullptr}, {1028, S, nullptr},
                 {1045, V, nullptr}});
    followInfo.define({{1, V, nullptr},
                       {2, V, nullptr},
                       {3, V, nullptr},
                       {4, V, nullptr},
                       {5, S, nullptr},
                       {6, S, nullptr},
                       {7, S, nullptr}});
    image.define({{1, RS, nullptr},
                  {2, S, nullptr},
                  {3, V, nullptr},
                  {4, V, nullptr},
                  {5, S, nullptr},
                  {6, V, nullptr},
                  {7, S, nullptr},
                  {8, M, &imageContent},
                  {9, V, nullptr},
                  {10, M, &ninePatch},
                  {11, M, &ninePatch}});
    imageContent.define({{1, S, nullptr}, {2, S, nullptr}, {3, V, nullptr}, {4, S, nullptr}});
    ninePatch.define({{1, RS, nullptr}});
    giftStruct.define({{1, M, &image},   {2, S, nullptr},  {3, V, nullptr},  {4, V, nullptr},  {5, V, nullptr},
                       {7, V, nullptr},  {8, V, nullptr},  {9, V, nullptr},  {10, V, nullptr}, {11, V, nullptr},
                       {12, V, nullptr}, {13, V, nullptr}, {14, V, nullptr}, {15, M, &image},  {16, S, nullptr},
                       {17, S, nullptr}, {18, S, nullptr}, {19, V, nullptr}, {21, M, &image},  {22, V, nullptr}});
    giftPriority.define({{1, P, nullptr}, {2, V, nullptr}, {3, V, nullptr}});
    textEffect.define({{1, M, &textEffectDetail}, {2, M, &textEffectDetail}});
    textEffectDetail.define({{1, M, &text},
                             {2, V, nullptr},
                             {3, M, &image},
                             {4, V, nullptr},
                             {5, V, nullptr},
                             {6, V, nullptr},
                             {7, V, nullptr},
                             {8, V, nullptr},
                             {9, V, nullptr},
                             {10, V, nullptr},
                             {11, V, nullptr},
                             {12, V, nullptr},
                             {13, S, nullptr},
                             {14, S, nullptr},
                             {15, V, nullptr}});
    text.define({{1, S, nullptr}, {2, S, nullptr}, {3, M, &textFormat}, {4, RM, &textPiece}});
    textFormat.define({{1, S, nullptr},
                       {2, V, nullptr},
                       {3, V, nullptr},
                       {4, V, nullptr},
                       {5, V, nullptr},
                       {6, V, nullptr},
                       {7, V, nullptr},
                       {8, V, nullptr}});
    textPiece.define({{1, V, nullptr},
                      {2, M, &textFormat},
                      {3, S, nullptr},
                      {4, M, &textPieceUser},
                      {5, M, &textPieceGift},
                      {6, M, &textPieceHeart},
                      {7, M, &textPiecePatternRef},
                      {8, M, &textPieceImage}});
    textPieceUser.define({{1, M, &user}, {2, V, nullptr}});
    textPieceGift.define({{1, V, nullptr}, {2, M, &patternRef}});
    patternRef.define({{1, S, nullptr}, {2, S, nullptr}});
    textPieceHeart.define({{1, S, nullptr}});
    textPiecePatternRef.define({{1, S, nullptr}, {2, S, nullptr}});
    textPieceImage.define({{1, M, &image}, {2, T::Float, nullptr}});
    publicAreaCommon.define({{1, M, &image}, {2, V, nullptr}, {3, V, nullptr}});
    landscapeAreaCommon.define({{1, V, nullptr}, {2, V, nullptr}, {3, V, nullptr}, {4, RS, nullptr}, {5, P, nullptr}});
    effectConfig.define({{1, V, nullptr},  {2, M, &image},   {3, V, nullptr},  {4, M, &text},
                         {5, M, &image},   {6, V, nullptr},  {7, V, nullptr},  {8, M, &image},
                         {9, P, nullptr},  {10, M, &image},  {11, M, &image},  {12, V, nullptr},
                         {13, P, nullptr}, {14, V, nullptr}, {15, M, &image},  {16, RM, &stringMapEntry},
                         {17, V, nullptr}, {18, V, nullptr}, {19, V, nullptr}, {20, S, nullptr},
                         {21, V, nullptr}, {22, V, nullptr}});
    stringMapEntry.define({{1, S, nullptr}, {2, S, nullptr}});
    doubleLikeDetail.define({{1, V, nullptr}, {2, V, nullptr}, {3, V, nullptr}, {4, V, nullptr}});
    displayControlInfo.define({{1, V, nullptr}, {2, V, nullptr}});
    picoDisplayInfo.define({{1, V, nullptr}, {2, S, nullptr}, {3, M, &image}, {4, S, nullptr}});
    anyEvent.define({{1, M, &common}});
  }
};

const Schema& schema() {
  static const Schema instance;
  return instance;
}

// Keeps an embedded user's id and nickName.
struct UserCapture {
  uint64_t id = 0;
  std::string_view nickname;
  Capture capture;
  UserCapture() {
    capture.keeps[0] = Keep{1, nullptr, &id};
    capture.keeps[1] = Keep{3, &nickname};
  }
  Keep at(uint32_t number) const { return Keep{number, nullptr, nullptr, &capture}; }
  template <typename Event>
  void fill(Event& event) const {
    event.userId = id;
    event.nickname.assign(nickname);
  }
};

}  // namespace

uint64_t commonMessageId(std::string_view payload) {
  uint64_t id = 0;
  Capture common;
  common.keeps[0] = Keep{2, nullptr, &id};
  Capture record;
  record.keeps[0] = Keep{1, nullptr, nullptr, &common};
  (void)wire::walk(payload, schema().anyEvent, record, wire::Check::UpToLastKept);
  return id;
}

namespace {

// The decoders, checking the whole record or only as far as it can change the event.
bool decodeChat(std::string_view payload, ChatEvent& out, wire::Check check) {
  UserCapture user;
  std::string_view content;
  Capture capture;
  capture.keeps[0] = user.at(2);
  capture.keeps[1] = Keep{3, &content};
  const bool clean = wire::walk(payload, schema().chat, capture, check);
  user.fill(out);
  out.content.assign(content);
  return clean;
}

bool decodeGift(std::string_view payload, GiftEvent& out, wire::Check check) {
  UserCapture user;
  std::string_view giftName;
  uint64_t diamondCount = 0;
  Capture giftCapture;
  giftCapture.keeps[0] = Keep{16, &giftName};
  giftCapture.keeps[1] = Keep{12, nullptr, &diamondCount};
  uint64_t giftId = 0, comboCount = 0, repeatCount = 0, repeatEnd = 0, groupId = 0;
  Capture capture;
  capture.keeps[0] = user.at(7);
  capture.keeps[1] = Keep{15, nullptr, nullptr, &giftCapture};
  capture.keeps[2] = Keep{6, nullptr, &comboCount};
  capture.keeps[3] = Keep{2, nullptr, &giftId};
  capture.keeps[4] = Keep{5, nullptr, &repeatCount};
  capture.keeps[5] = Keep{9, nullptr, &repeatEnd};
  capture.keeps[6] = Keep{11, nullptr, &groupId};
  const bool clean = wire::walk(payload, schema().gift, capture, check);
  user.fill(out);
  out.giftId = giftId;
  out.giftName.assign(giftName);
  out.comboCount = comboCount;
  out.repeatCount = repeatCount;
  // uint32 fields keep the low 32 bits of the varint, as the generated parser does.
  out.repeatEnd = static_cast<uint32_t>(repeatEnd);
  out.groupId = groupId;
  out.diamondCount = static_cast<uint32_t>(diamondCount);
  return clean;
}

bool decodeLike(std::string_view payload, LikeEvent& out, wire::Check check) {
  UserCapture user;
  uint64_t count = 0, total = 0;
  Capture capture;
  capture.keeps[0] = user.at(5);
  capture.keeps[1] = Keep{2, nullptr, &count};
  capture.keeps[2] = Keep{3, nullptr, &total};
  const bool clean = wire::walk(payload, schema().like, capture, check);
  user.fill(out);
  out.count = count;
  out.total = total;
  return clean;
}

bool decodeMember(std::string_view payload, MemberEvent& out, wire::Check check) {
  UserCapture user;
  Capture capture;
  capture.keeps[0] = user.at(2);
  const bool clean = wire::walk(payload, schema().member, capture, check);
  user.fill(out);
  return clean;
}

}  // namespace

bool decodeChat(std::string_view payload, ChatEvent& out) { return decodeChat(payload, out, wire::Check::Everything); }

ChatEvent decodeChatEvent(std::string_view payload) {
  ChatEvent event;
  (void)decodeChat(payload, event, wire::Check::UpToLastKept);
  return event;
}

bool decodeGift(std::string_view payload, GiftEvent& out) { return decodeGift(payload, out, wire::Check::Everything); }

GiftEvent decodeGiftEvent(std::string_view payload) {
  GiftEvent event;
  (void)decodeGift(payload, event, wire::Check::UpToLastKept);
  return event;
}

bool decodeLike(std::string_view payload, LikeEvent& out) { return decodeLike(payload, out, wire::Check::Everything); }

LikeEvent decodeLikeEvent(std::string_view payload) {
  LikeEvent event;
  (void)decodeLike(payload, event, wire::Check::UpToLastKept);
  return event;
}

bool decodeMember(std::string_view payload, MemberEvent& out) {
  return decodeMember(payload, out, wire::Check::Everything);
}

MemberEvent decodeMemberEvent(std::string_view payload) {
  MemberEvent event;
  (void)decodeMember(payload, event, wire::Check::UpToLastKept);
  return event;
}

}  // namespace ovantra::protobuf
