#pragma once
// The viewer's values (nickname, comment, gift name) as a streamer would read them out, before
// they go into a reply: the streamer's own template text is never touched. In this order:
//   links     "http://…", "https://…", "www.…" become "链接";
//   emoticons "[" + 1 to 4 letters or CJK ideographs + "]" ("[比心]", "[ok]") are dropped;
//   nicknames (nicknames only) symbols and emoji go (general categories S*, the emoji blocks and
//             the marks that join them; see scripts/make-symbol-ranges.py);
//   repeats   a run of more than 4 of one character becomes 4 of it;
//   digits    a run of 3 or more of one repeated ASCII digit becomes Chinese digits ("666" →
//             "六六六"), unless it touches an ASCII letter ("a666b", a code) or is part of a
//             decimal number ("1.666");
//   cut       a comment longer than maxCommentChars characters is cut there and ends with "等".
// A comment with nothing but spaces left is empty. A nickname left empty reads as "这位朋友" (also
// one that came empty, when the nickname rule is on).
// With any rule on, the result is valid UTF-8: a byte that starts no well-formed sequence reads
// as U+FFFD. With every rule off the values are returned exactly as they came.
//
// Pure functions, safe from any thread; SpeakableBox is shared by the page's saves and the rooms.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ovantra::app {

inline constexpr int kDefaultMaxCommentChars = 50;
inline constexpr int kMaxMaxCommentChars = 500;
inline constexpr const char* kLinkWord = "链接";
inline constexpr const char* kNobodyName = "这位朋友";

struct SpeakableRules {
  bool links = true;
  bool emoticons = true;
  bool repeats = true;
  bool digits = true;
  bool nicknames = true;
  int maxCommentChars = kDefaultMaxCommentChars;  // 0: comments are not cut

  // Every rule off: the values are read exactly as they came (the legacy wire).
  static SpeakableRules none() { return {false, false, false, false, false, 0}; }
  bool any() const { return links || emoticons || repeats || digits || nicknames || maxCommentChars > 0; }
  bool operator==(const SpeakableRules&) const = default;
};

std::string speakableComment(std::string_view text, const SpeakableRules& rules);
std::string speakableNickname(std::string_view text, const SpeakableRules& rules);
// A gift's name: the rules of a comment, without the cut.
std::string speakableGiftName(std::string_view text, const SpeakableRules& rules);

// Whether `rune` is one that a nickname loses under the nickname rule.
bool isSymbolOrEmoji(char32_t rune);

// The current rules, swapped whole by the page's saves and read by the room at every event.
class SpeakableBox {
 public:
  explicit SpeakableBox(SpeakableRules initial = {}) : rules(initial) {}
  SpeakableRules current() const {
    std::lock_guard lock(mutex);
    return rules;
  }
  void set(SpeakableRules replacement) {
    std::lock_guard lock(mutex);
    rules = replacement;
  }

 private:
  mutable std::mutex mutex;
  SpeakableRules rules;
};

}  // namespace ovantra::app
