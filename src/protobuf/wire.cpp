#include "protobuf/wire.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace ovantra::protobuf::wire {
namespace {

// Same limit as the protobuf library's default recursion limit.
constexpr int kMaxDepth = 100;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // A varint of at most `maxBytes` bytes; bits beyond 64 are dropped, as the protobuf library does.
  template <int maxBytes>
  bool readRaw(uint64_t& out) {
    if (p != end && *p < 0x80) {  // most numbers on the wire are small
      out = *p++;
      return true;
    }
    uint64_t result = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (p == end) return false;
      uint8_t byte = *p++;
      result |= uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        out = result;
        return true;
      }
    }
    return false;
  }

  bool readVarint(uint64_t& out) { return readRaw<10>(out); }

  bool readTag(uint32_t& tag) {
    // Like the protobuf library, a tag takes at most five bytes, and the fifth byte's bits
    // beyond 32 are dropped, not refused.
    uint64_t raw;
    if (!readRaw<5>(raw)) return false;
    tag = static_cast<uint32_t>(raw);
    return true;
  }

  enum class Cut { Refused, Allowed };

  // Reads a length prefix. With Cut::Allowed a length beyond the data is clipped to what is
  // there (and false returned) so the caller can still use the part that arrived; without it,
  // and for a malformed prefix, length is 0.
  bool readLength(size_t& length, Cut cut = Cut::Refused) {
    if (p != end && *p < 0x80 && static_cast<size_t>(end - p - 1) >= *p) {  // short and whole
      length = *p++;
      return true;
    }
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

// The bytes of an embedded record. One cut short by the end of the data still yields the fields
// that arrived whole before the cut (`whole` is false then, and the decode fails after them).
struct Embedded {
  Reader inner{nullptr, nullptr};
  bool whole = false;
};

bool takeEmbedded(Reader& in, int depth, Embedded& out) {
  size_t length;
  out.whole = in.readLength(length, Reader::Cut::Allowed);
  if (depth >= kMaxDepth) return false;
  out.inner = Reader{in.p, in.p + length};
  in.p += length;
  return true;
}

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

// Reads the next field's tag and looks the field up. A field the record does not declare, or
// one that came with another wire type, is skipped here and `field` is null. False on a fault.
inline bool nextField(Reader& in, const RecordSpec& layout, int depth, const FieldSpec*& field, uint32_t& number,
                      uint32_t& wireType) {
  uint32_t tag;
  if (!in.readTag(tag)) return false;
  number = tag >> 3;
  wireType = tag & 7;
  if (number == 0 || wireType == 4) return false;
  field = layout.find(number);
  if (field != nullptr && wireTypeMatches(field->type, wireType)) return true;
  field = nullptr;
  return skipField(in, tag, depth);
}

bool checkRecord(Reader& in, const RecordSpec& layout, int depth);

// Reads one field nobody keeps and checks it wholly (UTF-8, embedded records, packed lists).
inline bool checkField(Reader& in, const FieldSpec& field, uint32_t wireType, int depth) {
  uint64_t ignored;
  size_t length;
  switch (field.type) {
    case FieldType::Varint:
      return in.readVarint(ignored);
    case FieldType::Float:
      return in.skip(4);
    case FieldType::Bytes:
      if (!in.readLength(length)) return false;
      in.p += length;
      return true;
    case FieldType::String:
    case FieldType::RepeatedString: {
      if (!in.readLength(length)) return false;
      const std::string_view text(reinterpret_cast<const char*>(in.p), length);
      in.p += length;
      return utf8::isValid(text);
    }
    case FieldType::Message:
    case FieldType::RepeatedMessage: {
      Embedded embedded;
      return takeEmbedded(in, depth, embedded) && checkRecord(embedded.inner, *field.record, depth + 1) &&
             embedded.whole;
    }
    case FieldType::PackedVarint: {
      if (wireType == 0) return in.readVarint(ignored);
      if (!in.readLength(length)) return false;
      Reader inner{in.p, in.p + length};
      in.p += length;
      while (inner.p < inner.end) {
        if (!inner.readVarint(ignored)) return false;
      }
      return true;
    }
  }
  return false;
}

// parseRecord without a capture: only checks, in one tight loop (most of a record is checked,
// not kept).
bool checkRecord(Reader& in, const RecordSpec& layout, int depth) {
  const FieldSpec* field;
  uint32_t number, wireType;
  while (in.p < in.end) {
    if (!nextField(in, layout, depth, field, number, wireType)) return false;
    if (field != nullptr && !checkField(in, *field, wireType, depth)) return false;
  }
  return true;
}

// Reads one field, keeping it as `keep` asks (a kept text that is not UTF-8 is dropped unless
// `keep` says otherwise; the decode stops after it either way).
bool parseField(Reader& in, const FieldSpec& field, uint32_t wireType, const Keep* keep, int depth) {
  if (keep == nullptr) return checkField(in, field, wireType, depth);
  switch (field.type) {
    case FieldType::Varint: {
      uint64_t value;
      if (!in.readVarint(value)) return false;
      if (keep->value) *keep->value = value;
      return true;
    }
    case FieldType::Bytes:
    case FieldType::String:
    case FieldType::RepeatedString: {
      size_t length;
      if (!in.readLength(length)) return false;
      const std::string_view text(reinterpret_cast<const char*>(in.p), length);
      in.p += length;
      const bool valid = field.type == FieldType::Bytes || utf8::isValid(text);
      if (keep->text && (valid || keep->invalidText == InvalidText::Keep)) *keep->text = text;
      return valid;
    }
    case FieldType::Message:
    case FieldType::RepeatedMessage: {
      Embedded embedded;
      if (!takeEmbedded(in, depth, embedded)) return false;
      const Capture* nested = keep->each ? keep->each->next() : keep->nested;
      return parseRecord(embedded.inner, *field.record, nested, depth + 1) && embedded.whole;
    }
    default:
      return checkField(in, field, wireType, depth);
  }
}

bool parseRecord(Reader& in, const RecordSpec& layout, const Capture* capture, int depth) {
  if (capture == nullptr) return checkRecord(in, layout, depth);
  const FieldSpec* field;
  uint32_t number, wireType;
  while (in.p < in.end) {
    if (!nextField(in, layout, depth, field, number, wireType)) return false;
    if (field != nullptr && !parseField(in, *field, wireType, capture->find(number), depth)) return false;
  }
  return true;
}

// The walk of the event decoders. A field that no capture asks for is only stepped over; the
// bytes stepped over are checked (UTF-8, embedded records, packed lists) all at once when a kept
// field comes after them, because only a fault before a kept field can change what is kept. What
// follows the last kept field is checked only when the caller wants to know whether the whole
// record is clean.
class LazyWalker {
 public:
  // `keptLater`: a record around this one keeps a field that usually follows this record on
  // the wire (fields are usually written in the order of their numbers). Then everything here
  // will have to be checked anyway, and checking it at once saves a second walk.
  bool record(Reader& in, const RecordSpec& layout, const Capture* capture, int depth, bool keptLater) {
    uint32_t lastKept = 0;
    if (capture) {
      for (const Keep& keep : capture->keeps) lastKept = std::max(lastKept, keep.number);
    }
    const uint8_t* unchecked = in.p;
    const FieldSpec* field;
    uint32_t number, wireType;
    while (in.p < in.end) {
      const uint8_t* fieldStart = in.p;
      if (!nextField(in, layout, depth, field, number, wireType)) return false;
      if (field == nullptr) continue;
      const bool expectKept = keptLater || number < lastKept;
      const Keep* keep = capture ? capture->find(number) : nullptr;
      if (keep == nullptr) {
        if (!expectKept) {
          if (!stepOver(in, *field, wireType)) return false;
          continue;
        }
        if (!checkPending(Segment{unchecked, fieldStart, &layout, depth}) || !checkField(in, *field, wireType, depth)) {
          return false;
        }
        unchecked = in.p;
        continue;
      }
      if (!checkPending(Segment{unchecked, fieldStart, &layout, depth})) return false;
      if (field->type == FieldType::Message || field->type == FieldType::RepeatedMessage) {
        Embedded embedded;
        if (!takeEmbedded(in, depth, embedded)) return false;
        const Capture* nested = keep->each ? keep->each->next() : keep->nested;
        if (!record(embedded.inner, *field->record, nested, depth + 1, expectKept) || !embedded.whole) return false;
      } else if (!parseField(in, *field, wireType, keep, depth)) {
        return false;
      }
      unchecked = in.p;
    }
    return defer(Segment{unchecked, in.end, &layout, depth});
  }

  // Checks everything stepped over and not yet checked.
  bool checkAll() {
    for (size_t i = 0; i < count; ++i) {
      Reader in{pending[i].from, pending[i].to};
      if (!checkRecord(in, *pending[i].layout, pending[i].depth)) return false;
    }
    count = 0;
    return true;
  }

 private:
  // Fields of one record level, stepped over but not yet checked.
  struct Segment {
    const uint8_t* from;
    const uint8_t* to;
    const RecordSpec* layout;
    int depth;
  };

  bool defer(const Segment& segment) {
    if (segment.from == segment.to) return true;
    if (count == pending.size() && !checkAll()) return false;
    pending[count++] = segment;
    return true;
  }

  bool checkPending(const Segment& last) { return defer(last) && checkAll(); }

  // Moves past a field nobody keeps, checking only what is needed to find its end.
  static bool stepOver(Reader& in, const FieldSpec& field, uint32_t wireType) {
    uint64_t ignored;
    size_t length;
    switch (field.type) {
      case FieldType::Varint:
        return in.readVarint(ignored);
      case FieldType::Float:
        return in.skip(4);
      case FieldType::PackedVarint:
        if (wireType == 0) return in.readVarint(ignored);
        return in.readLength(length) && in.skip(length);
      case FieldType::Message:
      case FieldType::RepeatedMessage:
        // A record cut short ends the walk here; nothing after it could be kept.
        return in.readLength(length, Reader::Cut::Allowed) && in.skip(length);
      default:
        return in.readLength(length) && in.skip(length);
    }
  }

  std::array<Segment, 16> pending{};
  size_t count = 0;
};

}  // namespace

void RecordSpec::define(std::initializer_list<FieldSpec> fields) {
  size_t index = 0;
  for (const FieldSpec& field : fields) storage[index++] = field;
  size_t far = index;
  for (size_t i = 0; i < index; ++i) {
    if (storage[i].number < kDirect) {
      direct[storage[i].number] = &storage[i];
    } else if (far == index) {
      far = i;
    }
  }
  farFields = &storage[far];
  farCount = index - far;
}

bool parse(std::string_view record, const RecordSpec& layout, const Capture& capture) {
  const auto* start = reinterpret_cast<const uint8_t*>(record.data());
  Reader in{start, start + record.size()};
  return parseRecord(in, layout, &capture, 0);
}

bool walk(std::string_view record, const RecordSpec& layout, const Capture& capture, Check check) {
  const auto* start = reinterpret_cast<const uint8_t*>(record.data());
  Reader in{start, start + record.size()};
  LazyWalker walker;
  if (!walker.record(in, layout, &capture, 0, false)) return false;
  return check == Check::UpToLastKept || walker.checkAll();
}

}  // namespace ovantra::protobuf::wire
