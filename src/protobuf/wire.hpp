#pragma once
// The record walker behind the envelope and event decoders (not part of the module's interface).
//
// It walks a whole record by a schema table with the generated parser's proto3 rules: unknown
// numbers and wrong wire types skipped, packed and unpacked lists, UTF-8 checked in every
// string, embedded records merged, an embedded record cut short by the end of the data still
// yielding the fields that arrived whole. Like the generated parser it stops at the first fault
// and keeps what it had decoded before. It keeps only the fields a capture asks for, as views
// into the input, so it allocates nothing. Pure functions over immutable tables; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace ovantra::protobuf::wire {

enum class FieldType : uint8_t {
  Varint,           // uint64, uint32, int32, int64, bool, enum
  Float,            // wire type 5
  String,           // UTF-8 checked
  Bytes,            // not checked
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
inline constexpr uint32_t kDirect = 64;

struct RecordSpec {
  std::array<const FieldSpec*, kDirect> direct{};
  const FieldSpec* farFields = nullptr;
  size_t farCount = 0;
  std::array<FieldSpec, 40> storage{};

  // Far fields (numbers from kDirect on) are listed last.
  void define(std::initializer_list<FieldSpec> fields);

  const FieldSpec* find(uint32_t number) const {
    if (number < kDirect) return direct[number];
    for (size_t i = 0; i < farCount; ++i) {
      if (farFields[i].number == number) return &farFields[i];
    }
    return nullptr;
  }
};

struct Capture;

// Hands out a capture for each occurrence of a repeated embedded record, before it is walked.
class ElementSink {
 public:
  virtual const Capture* next() = 0;

 protected:
  ~ElementSink() = default;
};

// What to do with a string that is not valid UTF-8. The generated parser stores it and then
// stops; our event decoders treat the string itself as the fault and leave it out.
enum class InvalidText : uint8_t { Drop, Keep };

// One kept field of a record: a text (a view into the input), a number, an embedded record with
// its own capture, or every occurrence of a repeated embedded record.
struct Keep {
  uint32_t number = 0;
  std::string_view* text = nullptr;
  uint64_t* value = nullptr;
  const Capture* nested = nullptr;
  ElementSink* each = nullptr;
  InvalidText invalidText = InvalidText::Drop;
};

// The kept fields of one record, filled from the front.
struct Capture {
  std::array<Keep, 8> keeps{};
  const Keep* find(uint32_t number) const {
    for (const Keep& keep : keeps) {
      if (keep.number == number) return &keep;
      if (keep.number == 0) break;
    }
    return nullptr;
  }
};

// Walks `record` by `layout`, filling what `capture` asks for. True when the whole record was clean.
bool parse(std::string_view record, const RecordSpec& layout, const Capture& capture);

enum class Check : uint8_t {
  Everything,    // the result says whether the whole record is clean
  UpToLastKept,  // faults after the last kept field may go unnoticed (the kept fields are the same)
};

// The same fields as parse(), found faster: what no capture asks for is checked only as far as
// it can change what is kept, or wholly with Check::Everything.
bool walk(std::string_view record, const RecordSpec& layout, const Capture& capture, Check check);

}  // namespace ovantra::protobuf::wire
