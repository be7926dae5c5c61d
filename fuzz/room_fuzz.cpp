// Fuzzes what a room takes from its web page: the input is the page body, searched for the
// internal room id, and its lines are the values of the answer's Set-Cookie headers, searched for
// the ttwid. The id search (which tries the prefix's places one by one with an anchored match)
// must find what an unanchored search with the same pattern finds. The ttwid must be a cookie
// value the lines hold, and a cookie that comes first or last must be found as the first one.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "room/room.hpp"

namespace {

using namespace ovantra::room;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "room page: %s\n", what);
    std::abort();
  }
}

void internalId(std::string_view body) {
  static const RE2 pattern(R"re(roomId\\":\\"(\d+)\\")re");
  std::string digits;
  bool found = RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), pattern, &digits);
  std::optional<std::string> ours = findInternalRoomId(body);
  check(ours.has_value() == found, "whether the page holds an internal id");
  if (!found) return;
  check(*ours == digits, "which internal id the page holds");
  check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos, "an id that is not digits");
}

bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

void ttwid(std::string_view body) {
  std::vector<std::string> lines;
  for (size_t from = 0; from <= body.size();) {
    size_t end = body.find('\n', from);
    if (end == std::string_view::npos) end = body.size();
    lines.emplace_back(body.substr(from, end - from));
    from = end + 1;
  }
  const std::string value = ttwidFromSetCookies(lines);
  for (char c : value)
    check(isCookieValueByte(static_cast<unsigned char>(c)), "a ttwid with a byte a cookie cannot hold");
  if (!value.empty()) {
    bool held = false;
    for (const std::string& line : lines)
      held = held || (line.find("ttwid") != std::string::npos && line.find(value) != std::string::npos);
    check(held, "a ttwid that no line holds");
  }

  // The fake's cookie, as the live site sends it.
  const std::string cookie = "ttwid=1%7Cfake%7C1700000000%7Cabc; Path=/; Max-Age=31536000; HttpOnly";
  std::vector<std::string> first = lines;
  first.insert(first.begin(), cookie);
  check(ttwidFromSetCookies(first) == "1%7Cfake%7C1700000000%7Cabc", "a ttwid cookie that comes first");
  std::vector<std::string> last = lines;
  last.push_back(cookie);
  const std::string afterAll = ttwidFromSetCookies(last);
  check(value.empty() ? (afterAll.empty() || afterAll == "1%7Cfake%7C1700000000%7Cabc") : afterAll == value,
        "a ttwid cookie that comes last");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  internalId(body);
  ttwid(body);
  return 0;
}
