#pragma once
// What waits to be spoken, and the rules for it: which utterance goes next, which replies are
// dropped (too old when their turn comes, or no room left), which merge (likes of one user,
// the messages of one gift combo). Every utterance dropped or merged leaves one line in the
// journal, saying why.
//
// Not thread-safe: the speech queue holds it under its lock. Time is always passed in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "speech/utterance.hpp"

namespace ovantra::speech {

// Why an utterance will never be spoken.
enum class Fate { Merged, TooOld, QueueFull, RoomClosed, Cleared, NotSynthesized };

// "merged", "too-old", "queue-full", "room-closed", "cleared", "not-synthesized".
std::string_view fateName(Fate fate);

struct DroppedReply {
  std::uint64_t feedId = 0;
  Fate fate = Fate::Merged;
  bool operator==(const DroppedReply&) const = default;
};

// Log lines to write once the lock is let go, and what became of the replies that have a feed
// row (for the page).
struct Journal : std::vector<std::string> {
  using std::vector<std::string>::vector;
  std::vector<DroppedReply> dropped;
  void drop(const Utterance& utterance, Fate fate) {
    if (utterance.feedId != 0) dropped.push_back(DroppedReply{utterance.feedId, fate});
  }
};

class Backlog {
 public:
  explicit Backlog(QueuePolicy policy = {});

  // Takes an utterance whose receivedAt is set. A gift of a combo is held until the combo ends
  // (see releaseQuietCombos). Replies of a closed source are dropped.
  void add(Utterance utterance, SteadyTime now, Journal& journal);

  // Queues the combos that have had no newer message for the quiet time.
  void releaseQuietCombos(SteadyTime now, Journal& journal);

  // The next utterance to speak, and takes it out: notices first, in the order they came, then
  // replies by rank and, within a rank, in the order they were queued. Replies only when
  // `repliesAllowed`. A droppable reply older than the age limit is dropped on the way.
  std::optional<Utterance> takeNext(SteadyTime now, bool repliesAllowed, Journal& journal);

  // When the first held combo is due; nothing when none is held.
  std::optional<SteadyTime> nextComboDue() const;

  bool hasNotice() const;
  bool hasReply() const;
  // Utterances in the queue and combos held.
  std::size_t waiting() const;

  // Drops the source's waiting replies and its held combos, and every later reply of it.
  void closeSource(SourceId source, Journal& journal);

  // Drops every waiting reply and held combo; notices stay.
  void clearReplies(Journal& journal);

  // Changes the age limit of droppable replies from the next one taken on.
  void setMaxAge(Duration maxAge) { policy.maxAge = maxAge; }

 private:
  struct Entry {
    Utterance utterance;
    std::uint64_t order = 0;
  };
  using ComboKey = std::tuple<SourceId, std::string, std::string>;  // source, user, group
  struct HeldCombo {
    Utterance best;  // the message with the highest count so far (the newest among equals)
    SteadyTime lastMessageAt;
  };
  struct SpokenCombo {
    std::uint64_t comboCount = 0;
    SteadyTime releasedAt;
  };

  void addGiftOfCombo(Utterance utterance, SteadyTime now, Journal& journal);
  void enqueue(Utterance utterance, Journal& journal);
  void release(std::map<ComboKey, HeldCombo>::iterator combo, SteadyTime now, Journal& journal);
  void forgetOldCombos(SteadyTime now);

  QueuePolicy policy;
  std::vector<Entry> queue;
  std::uint64_t nextOrder = 0;
  std::map<ComboKey, HeldCombo> held;
  // Combos already spoken, so that a message that trails the end is not spoken again.
  std::map<ComboKey, SpokenCombo> spoken;
  std::set<SourceId> closedSources;
};

}  // namespace ovantra::speech
