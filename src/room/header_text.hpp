#pragma once
// Small helpers for the texts of HTTP headers, shared by the room page request and the cookie
// parsing of its answers.

#include <string_view>

namespace ovantra::room {

// Without the blanks around it (and the line end a header callback hands over).
inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace ovantra::room
