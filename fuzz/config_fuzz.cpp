// Fuzzes the decoder of the page's settings. nlohmann's own DOM parser reads the same text; its
// parse callback lists the top-level members in order (duplicates included), and from that list
// the rules of the settings give the expected record, or the expected refusal, on their own:
// the first argument of a verdict is our decoder, the second this reading.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config_json.hpp"

namespace {

using ovantra::app::RoomTtsConfig;
using Json = nlohmann::json;

void check(bool same, const char* what) {
  if (!same) {
    std::fprintf(stderr, "settings decoder and DOM reading disagree on %s\n", what);
    std::abort();
  }
}

// The fields by their JSON keys, in the order the page names them.
struct Field {
  const char* key;
  std::string RoomTtsConfig::*member;
};
const Field kFields[] = {
    {"roomId", &RoomTtsConfig::roomId},          {"voice", &RoomTtsConfig::voice},
    {"enterMsg", &RoomTtsConfig::enterTemplate}, {"likeMsg", &RoomTtsConfig::likeTemplate},
    {"giftMsg", &RoomTtsConfig::giftTemplate},   {"chatMsg", &RoomTtsConfig::chatTemplate},
};

// A key folded for comparison: ASCII letters lowered, the Kelvin sign read as "k" and the long s
// as "s" (the parser has already refused ill-formed UTF-8, so byte sequences are whole letters).
std::string folded(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

const Field* fieldNamed(const std::string& key) {
  for (const Field& field : kFields)
    if (key == field.key) return &field;
  for (const Field& field : kFields)
    if (folded(key) == folded(field.key)) return &field;
  return nullptr;
}

struct Member {
  std::string key;
  Json::value_t type = Json::value_t::discarded;
  std::string text;  // the value, when it is a string
};

// What the DOM parser sees: the members of the top-level value, the top-level type and the
// deepest nesting.
struct Reading {
  bool parsed = false;
  Json::value_t topType = Json::value_t::discarded;
  std::vector<Member> members;
  int depth = 0;
};

Reading readWithDom(std::string_view text) {
  Reading reading;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::object_start || event == E::array_start) reading.depth = std::max(reading.depth, depth + 1);
    if (depth != 1) return true;
    if (event == E::key) {
      reading.members.push_back(Member{parsed.get<std::string>(), Json::value_t::discarded, {}});
    } else if (!reading.members.empty() && reading.members.back().type == Json::value_t::discarded) {
      Member& member = reading.members.back();
      if (event == E::value) {
        member.type = parsed.type();
        if (parsed.is_string()) member.text = parsed.get<std::string>();
      } else if (event == E::object_start) {
        member.type = Json::value_t::object;
      } else if (event == E::array_start) {
        member.type = Json::value_t::array;
      }
    }
    return true;
  };
  Json dom = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  reading.parsed = !dom.is_discarded();
  if (reading.parsed) reading.topType = dom.type();
  return reading;
}

// The record the settings rules make of the reading, or nothing when they refuse it.
std::optional<RoomTtsConfig> expected(const Reading& reading) {
  if (!reading.parsed || reading.depth > ovantra::app::kMaxConfigDepth) return std::nullopt;
  if (reading.topType == Json::value_t::null) return RoomTtsConfig{};
  if (reading.topType != Json::value_t::object) return std::nullopt;
  RoomTtsConfig config;
  for (const Member& member : reading.members) {
    const Field* field = fieldNamed(member.key);
    if (field == nullptr || member.type == Json::value_t::null) continue;
    if (member.type != Json::value_t::string) return std::nullopt;
    config.*(field->member) = member.text;
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ovantra::Result<RoomTtsConfig> ours = ovantra::app::decodeRoomTtsConfig(text);
  std::optional<RoomTtsConfig> theirs = expected(readWithDom(text));
  check(ours.ok() == theirs.has_value(), "whether the settings decode");
  if (!ours.ok()) {
    check(!ours.error().message.empty(), "a refusal without a reason");
    return 0;
  }
  for (const Field& field : kFields) check(ours.value().*(field.member) == (*theirs).*(field.member), field.key);
  return 0;
}
