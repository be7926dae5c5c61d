#include "speech/backlog.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace ovantra::speech {
namespace {

using Kind = UtteranceKind;
using std::chrono::milliseconds;

const SteadyTime kStart = SteadyTime{} + std::chrono::hours(1);

Utterance reply(Kind kind, std::string text, std::string userId = {}, SourceId source = 1) {
  Utterance utterance;
  utterance.kind = kind;
  utterance.text = std::move(text);
  utterance.voice = "v";
  utterance.userId = std::move(userId);
  utterance.source = source;
  return utterance;
}

Utterance comboGift(std::string text, std::string userId, std::string groupId, std::uint64_t count, bool end = false) {
  Utterance gift = reply(Kind::Gift, std::move(text), std::move(userId));
  gift.combo = GiftCombo{std::move(groupId), count, end};
  return gift;
}

// One step of a case, at a time in milliseconds after the start: a message arrives, or the
// worker asks for the next utterance (and gets the one named, or none for "").
struct Add {
  int at;
  Utterance utterance;
};
struct Take {
  int at;
  std::string expected;
  bool repliesAllowed = true;
};
struct CloseSource {
  int at;
  SourceId source;
};
struct Clear {
  int at;
};
using Step = std::variant<Add, Take, CloseSource, Clear>;

struct PolicyCase {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
  Journal journal;  // exactly the lines expected, in order
};

QueuePolicy policyWithCapacity(std::size_t capacity) {
  QueuePolicy policy;
  policy.capacity = capacity;
  return policy;
}

const std::vector<PolicyCase>& policyCases() {
  static const std::vector<PolicyCase> cases = {
      {"chat older than the age limit is dropped when its turn comes",
       50,
       {Add{0, reply(Kind::Chat, "old")}, Add{5000, reply(Kind::Chat, "fresh")}, Take{6500, "fresh"}, Take{6500, ""}},
       {"speech: dropped chat reply \"old\": 6.5 s old when its turn came"}},
      {"like and entry age out too; exactly the limit is not too old",
       50,
       {Add{0, reply(Kind::Like, "like")}, Add{0, reply(Kind::Entry, "entry")}, Add{1, reply(Kind::Chat, "chat")},
        Take{6001, "chat"}, Take{6001, ""}},
       {"speech: dropped like reply \"like\": 6.0 s old when its turn came",
        "speech: dropped entry reply \"entry\": 6.0 s old when its turn came"}},
      {"gifts and notices are never too old",
       50,
       {Add{0, reply(Kind::Gift, "gift")}, Add{0, reply(Kind::Notice, "notice")}, Take{60000, "notice"},
        Take{60000, "gift"}},
       {}},
      {"rank decides: notice, gift, chat, like, entry; the order they came within a rank",
       50,
       {Add{0, reply(Kind::Entry, "e1")}, Add{1, reply(Kind::Like, "l1", "u1")}, Add{2, reply(Kind::Chat, "c1")},
        Add{3, reply(Kind::Gift, "g1")}, Add{4, reply(Kind::Notice, "n1")}, Add{5, reply(Kind::Chat, "c2")},
        Add{6, reply(Kind::Notice, "n2")}, Add{7, reply(Kind::Entry, "e2")}, Take{10, "n1"}, Take{10, "n2"},
        Take{10, "g1"}, Take{10, "c1"}, Take{10, "c2"}, Take{10, "l1"}, Take{10, "e1"}, Take{10, "e2"}, Take{10, ""}},
       {}},
      {"held back by playback, only notices go",
       50,
       {Add{0, reply(Kind::Chat, "c")}, Add{0, reply(Kind::Gift, "g")}, Add{1, reply(Kind::Notice, "n")},
        Take{2, "n", false}, Take{2, "", false}, Take{3, "g"}},
       {}},
      {"full queue: an incoming reply below every waiting one is dropped",
       3,
       {Add{0, reply(Kind::Chat, "a")}, Add{1, reply(Kind::Chat, "b")}, Add{2, reply(Kind::Like, "l", "u")},
        Add{3, reply(Kind::Entry, "e")}, Take{4, "a"}, Take{4, "b"}, Take{4, "l"}, Take{4, ""}},
       {"speech: dropped entry reply \"e\": the queue is full (3 waiting)"}},
      {"full queue: the oldest of the lowest rank makes room for a higher one",
       3,
       {Add{0, reply(Kind::Chat, "a")}, Add{1, reply(Kind::Entry, "e1")}, Add{2, reply(Kind::Entry, "e2")},
        Add{3, reply(Kind::Gift, "g")}, Take{4, "g"}, Take{4, "a"}, Take{4, "e2"}, Take{4, ""}},
       {"speech: dropped entry reply \"e1\": the queue is full (3 waiting) and a gift came"}},
      {"full queue: a reply of the lowest rank waiting replaces the oldest of that rank",
       2,
       {Add{0, reply(Kind::Chat, "a")}, Add{1, reply(Kind::Chat, "b")}, Add{2, reply(Kind::Chat, "c")}, Take{3, "b"},
        Take{3, "c"}, Take{3, ""}},
       {"speech: dropped chat reply \"a\": the queue is full (2 waiting) and a chat came"}},
      {"full queue: a notice makes room too",
       1,
       {Add{0, reply(Kind::Chat, "a")}, Add{1, reply(Kind::Notice, "n")}, Take{2, "n"}, Take{2, ""}},
       {"speech: dropped chat reply \"a\": the queue is full (1 waiting) and a notice came"}},
      {"full of gifts: gifts still come in, chats do not",
       2,
       {Add{0, reply(Kind::Gift, "g1")}, Add{1, reply(Kind::Gift, "g2")}, Add{2, reply(Kind::Gift, "g3")},
        Add{3, reply(Kind::Chat, "c")}, Add{4, reply(Kind::Notice, "n")}, Take{5, "n"}, Take{5, "g1"}, Take{5, "g2"},
        Take{5, "g3"}, Take{5, ""}},
       {"speech: dropped chat reply \"c\": the queue is full (3 waiting)"}},
      {"likes of one user merge into the waiting one, with the newest text and age",
       50,
       {Add{0, reply(Kind::Like, "u1 total 5", "u1")}, Add{100, reply(Kind::Like, "u2 total 1", "u2")},
        Add{5000, reply(Kind::Like, "u1 total 9", "u1")}, Add{5001, reply(Kind::Chat, "c")}, Take{6500, "c"},
        Take{10000, "u1 total 9"}, Take{10000, ""}},
       {"speech: merged like reply \"u1 total 5\" of user u1 into its newer like reply \"u1 total 9\"",
        "speech: dropped like reply \"u2 total 1\": 9.9 s old when its turn came"}},
      {"likes merge only while waiting, only with a user id, only within a room",
       50,
       {Add{0, reply(Kind::Like, "a1", "u1")}, Take{1, "a1"}, Add{2, reply(Kind::Like, "a2", "u1")},
        Add{3, reply(Kind::Like, "x1")}, Add{4, reply(Kind::Like, "x2")},
        Add{5, reply(Kind::Like, "other room", "u1", 2)}, Take{6, "a2"}, Take{6, "x1"}, Take{6, "x2"},
        Take{6, "other room"}},
       {}},
      {"a combo is spoken once, at its end, with the highest count",
       50,
       {Add{0, comboGift("rose x1", "u1", "G", 1)}, Add{100, comboGift("rose x5", "u1", "G", 5)}, Take{150, ""},
        Add{200, comboGift("rose x10", "u1", "G", 10, true)}, Take{250, "rose x10"}, Take{250, ""}},
       {"speech: merged gift reply \"rose x1\" into combo G of user u1 at count 5",
        "speech: merged gift reply \"rose x5\" into combo G of user u1 at count 10"}},
      {"a combo without an end is spoken after 3 s without a newer message",
       50,
       {Add{0, comboGift("rose x1", "u1", "G", 1)}, Add{1000, comboGift("rose x3", "u1", "G", 3)}, Take{3999, ""},
        Take{4000, "rose x3"}},
       {"speech: merged gift reply \"rose x1\" into combo G of user u1 at count 3"}},
      {"a combo message that comes late changes neither count nor timing, an end still ends it",
       50,
       {Add{0, comboGift("rose x5", "u1", "G", 5)}, Add{100, comboGift("rose x3", "u1", "G", 3)}, Take{3099, ""},
        Add{3100, comboGift("rose x4", "u1", "G", 4, true)}, Take{3101, "rose x5"}},
       {"speech: merged gift reply \"rose x3\" into combo G of user u1 at count 5",
        "speech: merged gift reply \"rose x4\" into combo G of user u1 at count 5"}},
      {"a message after the combo was spoken is not spoken again",
       50,
       {Add{0, comboGift("rose x10", "u1", "G", 10, true)}, Take{1, "rose x10"},
        Add{500, comboGift("rose x10", "u1", "G", 10)}, Take{5000, ""}},
       {"speech: dropped gift reply \"rose x10\": combo G of user u1 was spoken at count 10"}},
      {"combos of different users or groups are apart; gifts without a group go at once",
       50,
       {Add{0, comboGift("u1 G", "u1", "G", 2)}, Add{1, comboGift("u2 G", "u2", "G", 7)},
        Add{2, comboGift("u1 H", "u1", "H", 1, true)}, Add{3, reply(Kind::Gift, "plain 1", "u1")},
        Add{4, reply(Kind::Gift, "plain 2", "u1")}, Take{5, "u1 H"}, Take{5, "plain 1"}, Take{5, "plain 2"},
        Take{5, ""}, Take{3001, "u1 G"}, Take{3001, "u2 G"}},
       {}},
      {"gifts are never dropped: not by age, not by a full queue",
       2,
       {Add{0, comboGift("combo", "u1", "G", 3)}, Add{0, reply(Kind::Gift, "g1")}, Add{0, reply(Kind::Gift, "g2")},
        Add{0, reply(Kind::Gift, "g3")}, Take{3000, "g1"}, Take{20000, "g2"}, Take{20000, "g3"}, Take{20000, "combo"},
        Take{20000, ""}},
       {}},
      {"closing a room drops its waiting replies and later ones, never a notice",
       50,
       {Add{0, reply(Kind::Chat, "room 1 chat")}, Add{1, reply(Kind::Chat, "room 2 chat", "", 2)},
        Add{2, comboGift("room 1 combo", "u1", "G", 2)}, Add{3, reply(Kind::Notice, "bye")}, CloseSource{4, 1},
        Add{5, reply(Kind::Chat, "room 1 late")}, Take{6, "bye"}, Take{6, "room 2 chat"}, Take{6, ""}},
       {"speech: dropped chat reply \"room 1 chat\": its room was disconnected",
        "speech: dropped gift reply \"room 1 combo\": its room was disconnected",
        "speech: dropped chat reply \"room 1 late\": its room was disconnected"}},
      {"clearing drops every waiting reply and held combo, never a notice",
       50,
       {Add{0, reply(Kind::Chat, "c")}, Add{1, reply(Kind::Gift, "g")}, Add{2, comboGift("combo", "u", "G", 2)},
        Add{3, reply(Kind::Notice, "n")}, Clear{4}, Take{5, "n"}, Take{5000, ""}},
       {"speech: dropped chat reply \"c\": the queue was cleared",
        "speech: dropped gift reply \"g\": the queue was cleared",
        "speech: dropped gift reply \"combo\": the queue was cleared"}},
  };
  return cases;
}

TEST(BacklogPolicy, Table) {
  for (const PolicyCase& c : policyCases()) {
    SCOPED_TRACE(c.name);
    Backlog backlog(policyWithCapacity(c.capacity));
    Journal journal;
    std::vector<std::string> spoken;
    int stepNumber = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(stepNumber++));
      if (const Add* add = std::get_if<Add>(&step)) {
        Utterance utterance = add->utterance;
        utterance.receivedAt = kStart + milliseconds(add->at);
        backlog.add(std::move(utterance), kStart + milliseconds(add->at), journal);
      } else if (const Take* take = std::get_if<Take>(&step)) {
        std::optional<Utterance> next =
            backlog.takeNext(kStart + milliseconds(take->at), take->repliesAllowed, journal);
        EXPECT_EQ(next ? next->text : "", take->expected);
      } else if (const CloseSource* close = std::get_if<CloseSource>(&step)) {
        backlog.closeSource(close->source, journal);
      } else {
        backlog.clearReplies(journal);
      }
    }
    EXPECT_EQ(journal, c.journal);
  }
}

TEST(BacklogPolicy, AgeCountsFromReceiptNotFromQueueing) {
  // A message that sat in the room's read path before it was queued is as old as its receipt.
  Backlog backlog;
  Journal journal;
  Utterance chat = reply(Kind::Chat, "late");
  chat.receivedAt = kStart;
  backlog.add(chat, kStart + milliseconds(5000), journal);
  EXPECT_FALSE(backlog.takeNext(kStart + milliseconds(6001), true, journal));
  ASSERT_EQ(journal.size(), 1u);
}

TEST(BacklogPolicy, UnsetReceiptIsTheTimeOfQueueing) {
  Backlog backlog;
  Journal journal;
  backlog.add(reply(Kind::Chat, "now"), kStart, journal);
  std::optional<Utterance> next = backlog.takeNext(kStart + milliseconds(5999), true, journal);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->receivedAt, kStart);
}

TEST(BacklogPolicy, WaitingCountsHeldCombosAndComboDueTime) {
  Backlog backlog;
  Journal journal;
  EXPECT_FALSE(backlog.nextComboDue());
  backlog.add(comboGift("x", "u", "G", 1), kStart, journal);
  backlog.add(reply(Kind::Chat, "c"), kStart, journal);
  EXPECT_EQ(backlog.waiting(), 2u);
  EXPECT_TRUE(backlog.hasReply());
  EXPECT_FALSE(backlog.hasNotice());
  ASSERT_TRUE(backlog.nextComboDue());
  EXPECT_EQ(*backlog.nextComboDue(), kStart + std::chrono::seconds(3));
  backlog.add(comboGift("x2", "u", "G", 2), kStart + milliseconds(500), journal);
  EXPECT_EQ(*backlog.nextComboDue(), kStart + milliseconds(3500));
}

TEST(BacklogPolicy, KindNames) {
  EXPECT_EQ(kindName(Kind::Notice), "notice");
  EXPECT_EQ(kindName(Kind::Gift), "gift");
  EXPECT_EQ(kindName(Kind::Chat), "chat");
  EXPECT_EQ(kindName(Kind::Like), "like");
  EXPECT_EQ(kindName(Kind::Entry), "entry");
}

// Each reply with a feed row that leaves unspoken says why, once, so that the page's row shows it.
TEST(BacklogPolicy, EveryReplyDroppedOrMergedNamesItsFeedRowAndWhy) {
  auto withRow = [](Utterance utterance, std::uint64_t row) {
    utterance.feedId = row;
    return utterance;
  };
  QueuePolicy policy;
  policy.capacity = 2;
  Backlog backlog(policy);
  Journal journal;
  const auto at = [](int ms) { return kStart + milliseconds(ms); };
  backlog.add(withRow(reply(Kind::Like, "like 1", "u"), 1), at(0), journal);
  backlog.add(withRow(reply(Kind::Like, "like 2", "u"), 2), at(10), journal);  // 1 merges into 2
  backlog.add(withRow(reply(Kind::Entry, "entry"), 3), at(20), journal);
  backlog.add(withRow(reply(Kind::Chat, "chat"), 4), at(30), journal);  // full: the entry goes
  backlog.add(withRow(comboGift("gift 1", "g", "c", 1), 5), at(40), journal);
  backlog.add(withRow(comboGift("gift 2", "g", "c", 2), 6), at(50), journal);  // 5 merges into 6
  EXPECT_FALSE(backlog.takeNext(at(100), false, journal));
  // The combo is due: it comes in (the like makes room for it) and goes first.
  auto gift = backlog.takeNext(at(7000), true, journal);
  ASSERT_TRUE(gift);
  EXPECT_EQ(gift->text, "gift 2");
  EXPECT_FALSE(backlog.takeNext(at(7000), true, journal));  // the chat is too old by now
  backlog.add(withRow(reply(Kind::Chat, "late"), 7), at(7100), journal);
  backlog.clearReplies(journal);
  backlog.add(withRow(reply(Kind::Chat, "before the close"), 8), at(7200), journal);
  backlog.closeSource(1, journal);
  backlog.add(withRow(reply(Kind::Chat, "after the close"), 9), at(7300), journal);
  backlog.add(reply(Kind::Chat, "no row"), at(7400), journal);  // dropped too, but has no row to name
  EXPECT_EQ(journal.dropped, (std::vector<DroppedReply>{{1, Fate::Merged},
                                                        {3, Fate::QueueFull},
                                                        {5, Fate::Merged},
                                                        {2, Fate::QueueFull},
                                                        {4, Fate::TooOld},
                                                        {7, Fate::Cleared},
                                                        {8, Fate::RoomClosed},
                                                        {9, Fate::RoomClosed}}));
}

}  // namespace
}  // namespace ovantra::speech
