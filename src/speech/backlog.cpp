#include "speech/backlog.hpp"

#include <algorithm>
#include <cstdio>

namespace ovantra::speech {

namespace {

// How long a spoken combo is remembered: its stragglers come within a second or two.
constexpr auto kSpokenComboMemory = std::chrono::seconds(60);

std::string describe(const Utterance& utterance) {
  std::string text(kindName(utterance.kind));
  if (utterance.kind != UtteranceKind::Notice) text += " reply";
  return text + " \"" + utterance.text + "\"";
}

std::string seconds(Duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

std::string comboName(const Utterance& gift) {
  return "combo " + gift.combo.groupId + (gift.userId.empty() ? "" : " of user " + gift.userId);
}

}  // namespace

std::string_view kindName(UtteranceKind kind) {
  switch (kind) {
    case UtteranceKind::Notice:
      return "notice";
    case UtteranceKind::Gift:
      return "gift";
    case UtteranceKind::Chat:
      return "chat";
    case UtteranceKind::Like:
      return "like";
    case UtteranceKind::Entry:
      return "entry";
  }
  return "reply";
}

std::string_view fateName(Fate fate) {
  switch (fate) {
    case Fate::Merged:
      return "merged";
    case Fate::TooOld:
      return "too-old";
    case Fate::QueueFull:
      return "queue-full";
    case Fate::RoomClosed:
      return "room-closed";
    case Fate::Cleared:
      return "cleared";
    case Fate::NotSynthesized:
      return "not-synthesized";
  }
  return "dropped";
}

Backlog::Backlog(QueuePolicy policy) : policy(policy) {}

void Backlog::add(Utterance utterance, SteadyTime now, Journal& journal) {
  if (utterance.receivedAt == SteadyTime{}) utterance.receivedAt = now;
  if (utterance.kind != UtteranceKind::Notice && closedSources.count(utterance.source)) {
    journal.push_back("speech: dropped " + describe(utterance) + ": its room was disconnected");
    journal.drop(utterance, Fate::RoomClosed);
    return;
  }
  if (utterance.kind == UtteranceKind::Gift && !utterance.combo.groupId.empty()) {
    addGiftOfCombo(std::move(utterance), now, journal);
    return;
  }
  if (utterance.kind == UtteranceKind::Like && !utterance.userId.empty()) {
    // The waiting reply keeps its place and takes the newest message's text (its total is
    // the one worth saying) and age. Nothing waits for more likes to come.
    for (Entry& entry : queue) {
      Utterance& waiting = entry.utterance;
      if (waiting.kind != UtteranceKind::Like || waiting.userId != utterance.userId ||
          waiting.source != utterance.source)
        continue;
      journal.push_back("speech: merged " + describe(waiting) + " of user " + utterance.userId +
                        " into its newer like reply \"" + utterance.text + "\"");
      journal.drop(waiting, Fate::Merged);
      waiting = std::move(utterance);
      return;
    }
  }
  enqueue(std::move(utterance), journal);
}

void Backlog::addGiftOfCombo(Utterance gift, SteadyTime now, Journal& journal) {
  forgetOldCombos(now);
  ComboKey key{gift.source, gift.userId, gift.combo.groupId};
  if (auto done = spoken.find(key); done != spoken.end() && !held.count(key)) {
    if (gift.combo.comboCount <= done->second.comboCount) {
      journal.push_back("speech: dropped " + describe(gift) + ": " + comboName(gift) + " was spoken at count " +
                        std::to_string(done->second.comboCount));
      journal.drop(gift, Fate::Merged);
      return;
    }
    // The combo went on after it was spoken (a late end, or a pause longer than the quiet
    // time): the rest is a combo of its own.
  }
  auto [combo, isNew] = held.try_emplace(key, HeldCombo{gift, gift.receivedAt});
  if (!isNew) {
    HeldCombo& current = combo->second;
    Utterance& best = current.best;
    const SteadyTime arrived = gift.receivedAt;
    if (gift.combo.comboCount >= best.combo.comboCount) {
      journal.push_back("speech: merged " + describe(best) + " into " + comboName(gift) + " at count " +
                        std::to_string(gift.combo.comboCount));
      journal.drop(best, Fate::Merged);
      const bool ended = best.combo.repeatEnd || gift.combo.repeatEnd;
      best = std::move(gift);
      best.combo.repeatEnd = ended;
    } else {
      journal.push_back("speech: merged " + describe(gift) + " into " + comboName(best) + " at count " +
                        std::to_string(best.combo.comboCount));
      journal.drop(gift, Fate::Merged);
      best.combo.repeatEnd = best.combo.repeatEnd || gift.combo.repeatEnd;
    }
    current.lastMessageAt = std::max(current.lastMessageAt, arrived);
  }
  if (combo->second.best.combo.repeatEnd) release(combo, now, journal);
}

void Backlog::release(std::map<ComboKey, HeldCombo>::iterator combo, SteadyTime now, Journal& journal) {
  spoken[combo->first] = SpokenCombo{combo->second.best.combo.comboCount, now};
  Utterance gift = std::move(combo->second.best);
  held.erase(combo);
  enqueue(std::move(gift), journal);
}

void Backlog::releaseQuietCombos(SteadyTime now, Journal& journal) {
  for (auto combo = held.begin(); combo != held.end();) {
    auto next = std::next(combo);
    if (now - combo->second.lastMessageAt >= policy.comboQuiet) release(combo, now, journal);
    combo = next;
  }
}

void Backlog::forgetOldCombos(SteadyTime now) {
  std::erase_if(spoken, [&](const auto& item) { return now - item.second.releasedAt > kSpokenComboMemory; });
}

void Backlog::enqueue(Utterance utterance, Journal& journal) {
  if (queue.size() >= policy.capacity) {
    auto lowest = std::max_element(queue.begin(), queue.end(), [](const Entry& a, const Entry& b) {
      // The lowest rank, and within it the oldest.
      if (a.utterance.kind != b.utterance.kind) return a.utterance.kind < b.utterance.kind;
      return a.order > b.order;
    });
    const std::string full = "the queue is full (" + std::to_string(queue.size()) + " waiting)";
    if (utterance.kind > lowest->utterance.kind) {
      if (droppable(utterance.kind)) {
        journal.push_back("speech: dropped " + describe(utterance) + ": " + full);
        journal.drop(utterance, Fate::QueueFull);
        return;
      }
    } else if (droppable(lowest->utterance.kind)) {
      journal.push_back("speech: dropped " + describe(lowest->utterance) + ": " + full + " and a " +
                        std::string(kindName(utterance.kind)) + " came");
      journal.drop(lowest->utterance, Fate::QueueFull);
      queue.erase(lowest);
    }
    // Otherwise only notices and gifts wait, and those are never dropped: the queue grows.
  }
  queue.push_back(Entry{std::move(utterance), nextOrder++});
}

std::optional<Utterance> Backlog::takeNext(SteadyTime now, bool repliesAllowed, Journal& journal) {
  releaseQuietCombos(now, journal);
  for (;;) {
    auto best = queue.end();
    for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
      if (!repliesAllowed && entry->utterance.kind != UtteranceKind::Notice) continue;
      if (best == queue.end() || entry->utterance.kind < best->utterance.kind ||
          (entry->utterance.kind == best->utterance.kind && entry->order < best->order))
        best = entry;
    }
    if (best == queue.end()) return std::nullopt;
    Utterance next = std::move(best->utterance);
    queue.erase(best);
    const Duration age = now - next.receivedAt;
    if (droppable(next.kind) && age > policy.maxAge) {
      journal.push_back("speech: dropped " + describe(next) + ": " + seconds(age) + " old when its turn came");
      journal.drop(next, Fate::TooOld);
      continue;
    }
    return next;
  }
}

std::optional<SteadyTime> Backlog::nextComboDue() const {
  std::optional<SteadyTime> due;
  for (const auto& [key, combo] : held) {
    const SteadyTime at = combo.lastMessageAt + policy.comboQuiet;
    if (!due || at < *due) due = at;
  }
  return due;
}

bool Backlog::hasNotice() const {
  return std::any_of(queue.begin(), queue.end(),
                     [](const Entry& entry) { return entry.utterance.kind == UtteranceKind::Notice; });
}

bool Backlog::hasReply() const {
  return !held.empty() || std::any_of(queue.begin(), queue.end(),
                                      [](const Entry& entry) { return entry.utterance.kind != UtteranceKind::Notice; });
}

std::size_t Backlog::waiting() const { return queue.size() + held.size(); }

void Backlog::closeSource(SourceId source, Journal& journal) {
  closedSources.insert(source);
  std::erase_if(queue, [&](const Entry& entry) {
    if (entry.utterance.kind == UtteranceKind::Notice || entry.utterance.source != source) return false;
    journal.push_back("speech: dropped " + describe(entry.utterance) + ": its room was disconnected");
    journal.drop(entry.utterance, Fate::RoomClosed);
    return true;
  });
  std::erase_if(held, [&](const auto& item) {
    if (item.second.best.source != source) return false;
    journal.push_back("speech: dropped " + describe(item.second.best) + ": its room was disconnected");
    journal.drop(item.second.best, Fate::RoomClosed);
    return true;
  });
}

void Backlog::clearReplies(Journal& journal) {
  std::erase_if(queue, [&](const Entry& entry) {
    if (entry.utterance.kind == UtteranceKind::Notice) return false;
    journal.push_back("speech: dropped " + describe(entry.utterance) + ": the queue was cleared");
    journal.drop(entry.utterance, Fate::Cleared);
    return true;
  });
  for (const auto& [key, combo] : held) {
    journal.push_back("speech: dropped " + describe(combo.best) + ": the queue was cleared");
    journal.drop(combo.best, Fate::Cleared);
  }
  held.clear();
}

}  // namespace ovantra::speech
