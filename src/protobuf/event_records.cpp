#include "protobuf/event_records.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/utf8.hpp"

namespace ovantra::protobuf::events {
namespace {

// ---- Schema tables ---------------------------------------------------------------------------

enum class FieldType : uint8_t {
  Varint,           // uint64, uint32, int32, int64, bool, enum
  Float,            // wire type 5
  String,           // UTF-8 checked
  Message,          // embedded record, merged when repeated on the wire
  PackedVarint,     // repeated scalar: packed or one occurrence per element
  RepeatedString,   // UTF-8 checked
  RepeatedMessage,  // also map entries
};

struct RecordSpec;

struct FieldSpec {
  uint32_t number;
  FieldType type;
  const RecordSpec* record;
};

// Field numbers below this are found by index; the few above it (User's 1022/1028/1045) by a scan.
constexpr uint32_t kDirect = 64;

struct RecordSpec {
  std::array<const FieldSpec*, kDirect> direct{};
  const FieldSpec* farFields = nullptr;
  size_t farCount = 0;
  std::array<FieldSpec, 40> storage{};

  void define(std::initializer_list<FieldSpec> fields) {
    size_t index = 0;
    for (const FieldSpec& field : fields) storage[index++] = field;
    size_t far = index;
    for (size_t i = 0; i < index; ++i) {
      if (storage[i].number < kDirect) {
        direct[storage[i].number] = &storage[i];
      } else if (far == index) {
        far = i;  // Far fields are listed last.
      }
    }
    farFields = &storage[far];
    farCount = index - far;
  }

  const FieldSpec* find(uint32_t number) const {
    if (number < kDirect) return direct[number];
    for (size_t i = 0; i < farCount; ++i) {
      if (farFields[i].number == number) return &farFields[i];
    }
    return nullptr;
  }
};

struct Schema {
  RecordSpec chat, gift, like, member, common, user, followInfo, image, imageContent, ninePatch, giftStruct,
      giftPriority, textEffect, textEffectDetail, text, textFormat, textPiece, textPieceUser, textPieceGift, patternRef,
      textPieceHeart, textPiecePatternRef, textPieceImage, publicAreaCommon, landscapeAreaCommon, effectConfig,
      stringMapEntry, doubleLikeDetail, displayControlInfo, picoDisplayInfo;

  Schema() {
    using T = FieldType;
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
  }
};

const Schema& schema() {
  static const Schema instance;
  return instance;
}

// ---- What to keep ----------------------------------------------------------------------------

struct Capture;

// One kept field of a record: a text, a number, or an embedded record with its own capture.
struct Keep {
  uint32_t number = 0;
  std::string* text = nullptr;
  uint64_t* value = nullptr;
  const Capture* nested = nullptr;
  bool* present = nullptr;
};

struct Capture {
  std::array<Keep, 3> keeps{};
  const Keep* find(uint32_t number) const {
    for (const Keep& keep : keeps) {
      if (keep.number == number) return &keep;
    }
    return nullptr;
  }
};

// ---- Wire reading ----------------------------------------------------------------------------

// Same limit as the protobuf library's default recursion limit.
constexpr int kMaxDepth = 100;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  bool readVarint(uint64_t& out) {
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return false;
      uint8_t byte = *p++;
      result |= uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        out = result;
        return true;
      }
    }
    return false;  // More than ten bytes.
  }

  bool readTag(uint32_t& tag) {
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (p == end) return false;
      uint8_t byte = *p++;
      // Like the protobuf library, a fifth byte's bits beyond 32 are dropped, not refused.
      result |= uint32_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        tag = result;
        return true;
      }
    }
    return false;
  }

  enum class Cut { Refused, Allowed };

  // Reads a length prefix. With Cut::Allowed a length beyond the data is clipped to what is
  // there (and false returned) so the caller can still use the part that arrived; without it,
  // and for a malformed prefix, length is 0.
  bool readLength(size_t& length, Cut cut = Cut::Refused) {
    length = 0;
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (p == end) return false;
      uint8_t byte = *p++;
      if (i == 4 && byte >= 0x08) return false;  // Beyond INT32_MAX.
      result |= uint32_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        size_t available = static_cast<size_t>(end - p);
        if (result > available) {
          if (cut == Cut::Allowed) length = available;
          return false;
        }
        length = result;
        return true;
      }
    }
    return false;
  }

  bool skip(size_t count) {
    if (count > static_cast<size_t>(end - p)) return false;
    p += count;
    return true;
  }
};

bool parseRecord(Reader& in, const RecordSpec& layout, const Capture* capture, int depth);

// Skips a field whose number the record does not declare, or that came with another wire type.
bool skipField(Reader& in, uint32_t tag, int depth) {
  uint64_t ignored;
  size_t length;
  switch (tag & 7) {
    case 0:
      return in.readVarint(ignored);
    case 1:
      return in.skip(8);
    case 2:
      return in.readLength(length) && in.skip(length);
    case 5:
      return in.skip(4);
    case 3: {
      if (depth >= kMaxDepth) return false;
      // A group: skip its fields up to the end tag of the same number.
      for (;;) {
        uint32_t inner;
        if (!in.readTag(inner) || inner == 0 || (inner >> 3) == 0) return false;
        if ((inner & 7) == 4) return (inner >> 3) == (tag >> 3);
        if (!skipField(in, inner, depth + 1)) return false;
      }
    }
    default:
      return false;  // An end-group tag out of place, or wire types 6 and 7.
  }
}

bool wireTypeMatches(FieldType type, uint32_t wireType) {
  switch (type) {
    case FieldType::Varint:
      return wireType == 0;
    case FieldType::Float:
      return wireType == 5;
    case FieldType::PackedVarint:
      return wireType == 0 || wireType == 2;
    default:
      return wireType == 2;
  }
}

bool parseField(Reader& in, const FieldSpec& field, uint32_t wireType, const Keep* keep, int depth) {
  switch (field.type) {
    case FieldType::Varint: {
      uint64_t value;
      if (!in.readVarint(value)) return false;
      if (keep && keep->value) *keep->value = value;
      return true;
    }
    case FieldType::Float:
      return in.skip(4);
    case FieldType::String:
    case FieldType::RepeatedString: {
      size_t length;
      if (!in.readLength(length)) return false;
      const uint8_t* start = in.p;
      in.p += length;
      if (!utf8::isValid(std::string_view(reinterpret_cast<const char*>(start), length))) return false;
      if (keep && keep->text) keep->text->assign(reinterpret_cast<const char*>(start), length);
      return true;
    }
    case FieldType::Message:
    case FieldType::RepeatedMessage: {
      // An embedded record cut short by the end of the data still yields the fields that
      // arrived whole before the cut; the decode fails after them.
      size_t length;
      bool whole = in.readLength(length, Reader::Cut::Allowed);
      if (depth >= kMaxDepth) return false;
      Reader inner{in.p, in.p + length};
      in.p += length;
      if (keep && keep->present) *keep->present = true;
      return parseRecord(inner, *field.record, keep ? keep->nested : nullptr, depth + 1) && whole;
    }
    case FieldType::PackedVarint: {
      uint64_t value;
      if (wireType == 0) return in.readVarint(value);
      size_t length;
      if (!in.readLength(length)) return false;
      Reader inner{in.p, in.p + length};
      in.p += length;
      while (inner.p < inner.end) {
        if (!inner.readVarint(value)) return false;
      }
      return true;
    }
  }
  return false;
}

bool parseRecord(Reader& in, const RecordSpec& layout, const Capture* capture, int depth) {
  while (in.p < in.end) {
    uint32_t tag;
    if (!in.readTag(tag)) return false;
    uint32_t number = tag >> 3;
    uint32_t wireType = tag & 7;
    if (number == 0 || wireType == 4) return false;
    const FieldSpec* field = layout.find(number);
    if (field == nullptr || !wireTypeMatches(field->type, wireType)) {
      if (!skipField(in, tag, depth)) return false;
      continue;
    }
    const Keep* keep = capture ? capture->find(number) : nullptr;
    if (!parseField(in, *field, wireType, keep, depth)) return false;
  }
  return true;
}

bool parse(std::string_view payload, const RecordSpec& layout, const Capture& capture) {
  const auto* start = reinterpret_cast<const uint8_t*>(payload.data());
  Reader in{start, start + payload.size()};
  return parseRecord(in, layout, &capture, 0);
}

// Keeps an embedded user's nickName; the user record is made only when the field occurred.
struct UserCapture {
  bool present = false;
  std::string nickName;
  Capture capture;
  UserCapture() { capture.keeps[0] = Keep{3, &nickName}; }
};

}  // namespace

bool decodeChat(std::string_view payload, douyin::ChatMessage& out) {
  UserCapture user;
  std::string content;
  Capture capture;
  capture.keeps[0] = Keep{2, nullptr, nullptr, &user.capture, &user.present};
  capture.keeps[1] = Keep{3, &content};
  bool clean = parse(payload, schema().chat, capture);
  if (user.present) out.mutable_user()->set_nickname(std::move(user.nickName));
  out.set_content(std::move(content));
  return clean;
}

bool decodeGift(std::string_view payload, douyin::GiftMessage& out) {
  UserCapture user;
  bool giftPresent = false;
  std::string giftName;
  Capture giftCapture;
  giftCapture.keeps[0] = Keep{16, &giftName};
  uint64_t comboCount = 0;
  Capture capture;
  capture.keeps[0] = Keep{7, nullptr, nullptr, &user.capture, &user.present};
  capture.keeps[1] = Keep{15, nullptr, nullptr, &giftCapture, &giftPresent};
  capture.keeps[2] = Keep{6, nullptr, &comboCount};
  bool clean = parse(payload, schema().gift, capture);
  if (user.present) out.mutable_user()->set_nickname(std::move(user.nickName));
  if (giftPresent) out.mutable_gift()->set_name(std::move(giftName));
  out.set_combocount(comboCount);
  return clean;
}

bool decodeLike(std::string_view payload, douyin::LikeMessage& out) {
  UserCapture user;
  uint64_t count = 0;
  uint64_t total = 0;
  Capture capture;
  capture.keeps[0] = Keep{5, nullptr, nullptr, &user.capture, &user.present};
  capture.keeps[1] = Keep{2, nullptr, &count};
  capture.keeps[2] = Keep{3, nullptr, &total};
  bool clean = parse(payload, schema().like, capture);
  if (user.present) out.mutable_user()->set_nickname(std::move(user.nickName));
  out.set_count(count);
  out.set_total(total);
  return clean;
}

bool decodeMember(std::string_view payload, douyin::MemberMessage& out) {
  UserCapture user;
  Capture capture;
  capture.keeps[0] = Keep{2, nullptr, nullptr, &user.capture, &user.present};
  bool clean = parse(payload, schema().member, capture);
  if (user.present) out.mutable_user()->set_nickname(std::move(user.nickName));
  return clean;
}

}  // namespace ovantra::protobuf::events
