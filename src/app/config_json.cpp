#include "app/config_json.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.hpp"

namespace ovantra::app {
namespace {

using Json = nlohmann::json;

struct Field {
  std::string_view key;
  std::string RoomTtsConfig::*member;
};

constexpr std::array<Field, 7> kFields{{
    {"roomId", &RoomTtsConfig::roomId},
    {"voice", &RoomTtsConfig::voice},
    {"enterMsg", &RoomTtsConfig::enterTemplate},
    {"likeMsg", &RoomTtsConfig::likeTemplate},
    {"giftMsg", &RoomTtsConfig::giftTemplate},
    {"chatMsg", &RoomTtsConfig::chatTemplate},
    {"pushUrl", &RoomTtsConfig::pushUrl},
}};

char32_t asciiLower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

const Field* findField(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : kFields) {
    if (keyFoldEquals(key, field.key)) return &field;
  }
  return nullptr;
}

// Collects the fields of the top-level object; stops at the first rule that the text breaks.
class ConfigSax {
 public:
  RoomTtsConfig config;
  std::string errorText;

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) {
    if (depth == 1 && pendingBoolean) {
      config.autoReconnect = value;
      pendingBoolean = false;
      return true;
    }
    return scalar("a boolean");
  }
  bool number_integer(Json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar("a number"); }
  bool binary(Json::binary_t&) { return scalar("binary data"); }

  bool string(std::string& value) {
    if (depth == 1 && pendingField != nullptr) {
      config.*(pendingField->member) = value;
      pendingField = nullptr;
      return true;
    }
    return scalar("a string");
  }

  static constexpr const char* kAutoReconnectKey = "autoReconnect";

  bool start_object(std::size_t) { return open("an object"); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth == 1) {
      pendingField = findField(name);
      pendingBoolean = pendingField == nullptr && keyFoldEquals(name, kAutoReconnectKey);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    errorText = error.what();
    return false;
  }

 private:
  int depth = 0;
  bool topLevelIsObject = false;
  const Field* pendingField = nullptr;
  bool pendingBoolean = false;  // the value of "autoReconnect" comes next

  // A value that is not an object or array; `kind` is null for JSON null.
  bool scalar(const char* kind) {
    if (depth == 0) {
      if (kind == nullptr) return true;  // null at the top level decodes to the empty record
      return fail(std::string("cannot decode ") + kind + " into RoomTtsConfig");
    }
    if (depth == 1 && pendingField != nullptr) {
      const Field* field = pendingField;
      pendingField = nullptr;
      if (kind == nullptr) return true;  // null leaves the field as it is
      return fail(std::string("cannot decode ") + kind + " into the string field \"" + std::string(field->key) + "\"");
    }
    if (depth == 1 && pendingBoolean) {
      pendingBoolean = false;
      if (kind == nullptr) return true;
      return fail(std::string("cannot decode ") + kind + " into the boolean field \"" + kAutoReconnectKey + "\"");
    }
    return true;  // the value of a key that names no field: skipped
  }

  bool open(const char* kind) {
    if (depth == 0 && std::string_view(kind) != "an object") {
      return fail(std::string("cannot decode ") + kind + " into RoomTtsConfig");
    }
    if (depth == 1 && pendingField != nullptr) {
      return fail(std::string("cannot decode ") + kind + " into the string field \"" + std::string(pendingField->key) +
                  "\"");
    }
    if (depth == 1 && pendingBoolean) {
      return fail(std::string("cannot decode ") + kind + " into the boolean field \"" + kAutoReconnectKey + "\"");
    }
    if (depth == 0) topLevelIsObject = true;
    if (++depth > kMaxConfigDepth) return fail("exceeded max depth");
    return true;
  }

  bool close() {
    --depth;
    return true;
  }

  bool fail(std::string text) {
    errorText = std::move(text);
    return false;
  }
};

}  // namespace

bool keyFoldEquals(std::string_view key, std::string_view fieldKey) {
  // Ill-formed bytes decode as U+FFFD, which matches no letter, so an overlong or surrogate
  // form of a letter never names a field.
  for (char expected : fieldKey) {
    if (key.empty()) return false;
    const utf8::Decoded decoded = utf8::decodeRune(key);
    key.remove_prefix(static_cast<size_t>(decoded.width));
    const char32_t c = decoded.rune;
    char32_t want = asciiLower(static_cast<unsigned char>(expected));
    if (asciiLower(c) == want) continue;
    // The two non-ASCII letters whose simple case folding reaches an ASCII letter.
    if (c == 0x212A && want == 'k') continue;  // KELVIN SIGN
    if (c == 0x017F && want == 's') continue;  // LATIN SMALL LETTER LONG S
    return false;
  }
  return key.empty();
}

Result<RoomTtsConfig> decodeRoomTtsConfig(std::string_view text) {
  ConfigSax sax;
  bool complete = false;
  try {
    // strict: nothing but whitespace may follow the one value.
    complete = Json::sax_parse(text, &sax, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Error{std::string("cannot decode the settings: ") + e.what()};
  }
  if (!complete) {
    return Error{sax.errorText.empty() ? std::string("cannot decode the settings") : sax.errorText};
  }
  return std::move(sax.config);
}

}  // namespace ovantra::app
