#pragma once
// The values a template computes with. The data is always the variable map; its entries are
// texts or unsigned integers. Literals add booleans, signed integers and nil; indexing a text
// gives a byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tmpl/tmpl.hpp"

namespace ovantra::tmpl::detail {

struct Val {
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, String, Map };

  Kind kind = Kind::Nil;
  bool boolean = false;
  bool isByte = false;  // a Uint that is a byte of a text (its type reads uint8)
  // Read straight from the map, so its static type is still the map's element type: field
  // errors name it "interface {}". Every pipeline stage unwraps it.
  bool boxed = false;
  int64_t i = 0;
  uint64_t u = 0;
  // The text: either in `owned`, or in storage that outlives the rendering (the variable map,
  // the template's literals), which spares a copy for every value read from the map.
  std::string_view s;
  const Variables* map = nullptr;

  Val() = default;
  Val(const Val& other) { *this = other; }
  Val(Val&& other) noexcept { *this = std::move(other); }
  Val& operator=(const Val& other) {
    if (this == &other) return *this;
    copyScalars(other);
    owned = other.owned;
    isOwned = other.isOwned;
    s = isOwned ? std::string_view(owned) : other.s;
    return *this;
  }
  Val& operator=(Val&& other) noexcept {
    if (this == &other) return *this;
    copyScalars(other);
    isOwned = other.isOwned;
    owned = std::move(other.owned);
    s = isOwned ? std::string_view(owned) : other.s;
    return *this;
  }
  ~Val() = default;

  static Val makeBool(bool b) {
    Val v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
  static Val makeInt(int64_t n) {
    Val v;
    v.kind = Kind::Int;
    v.i = n;
    return v;
  }
  static Val makeUint(uint64_t n, bool isByte = false) {
    Val v;
    v.kind = Kind::Uint;
    v.u = n;
    v.isByte = isByte;
    return v;
  }
  static Val makeString(std::string text) {
    Val v;
    v.kind = Kind::String;
    v.owned = std::move(text);
    v.isOwned = true;
    v.s = v.owned;
    return v;
  }
  // A text that lives longer than the rendering.
  static Val makeView(std::string_view text) {
    Val v;
    v.kind = Kind::String;
    v.s = text;
    return v;
  }
  static Val makeMap(const Variables* map) {
    Val v;
    v.kind = Kind::Map;
    v.map = map;
    return v;
  }
  static Val fromEntry(const Value& entry) {
    if (const auto* text = std::get_if<std::string>(&entry)) return makeView(*text);
    return makeUint(std::get<uint64_t>(entry));
  }
  static Val boxedEntry(const Value& entry) {
    Val v = fromEntry(entry);
    v.boxed = true;
    return v;
  }

  bool isNil() const { return kind == Kind::Nil; }

 private:
  std::string owned;
  bool isOwned = false;

  void copyScalars(const Val& other) {
    kind = other.kind;
    boolean = other.boolean;
    isByte = other.isByte;
    boxed = other.boxed;
    i = other.i;
    u = other.u;
    map = other.map;
  }
};

// The entry of `variables` named `name`. Reply maps hold a handful of entries, where comparing
// for equality (mostly a length check) beats ordering comparisons and needs no key object.
inline Variables::const_iterator findEntry(const Variables& variables, std::string_view name) {
  if (variables.size() <= 8) {
    for (auto entry = variables.begin(); entry != variables.end(); ++entry) {
      if (entry->first.size() == name.size() && entry->first == name) return entry;
    }
    return variables.end();
  }
  return variables.find(std::string(name));
}

// The type's name as messages and %T write it.
const char* typeName(const Val& v);

// Truth of a condition: false, 0, the empty text, the empty map and nil are false.
bool isTrue(const Val& v);

}  // namespace ovantra::tmpl::detail
