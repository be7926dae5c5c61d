#include "app/clip_publisher.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "speech/wav.hpp"
#include "tts/audio_file.hpp"
#include "tts/tts.hpp"

namespace ovantra::app {
namespace {

using Json = nlohmann::json;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string clipAddress(speech::ClipId id) { return "/audio/" + std::to_string(id); }

ClipPublisher::ClipPublisher(std::string audioFile) : audioFile(std::move(audioFile)) {}

void ClipPublisher::deliver(const speech::Clip& clip) {
  {
    std::lock_guard lock(mutex);
    kept.push_back(Kept{clip.id, clip.audio});
    while (kept.size() > kClipsKept) kept.pop_front();
  }
  const PageEventsPtr page = context();
  // The page plays the clip from memory, so it hears of it before the file is written: the file
  // is for whoever still reads it, and costs the reply no time.
  Json utterance = {{"id", clip.id},
                    {"kind", std::string(speech::kindName(clip.kind))},
                    {"text", clip.text},
                    {"url", clipAddress(clip.id)}};
  emitJson(page, kUtteranceEvent, compact(Json::array({utterance})));
  // The file keeps its old content when it cannot be written; its event tells of a write only.
  // It holds the online service's audio only: whatever reads it expects that format, and a clip
  // of the local voice (WAV, see speech/local_voice.hpp) is the page's alone.
  if (!speech::isWav(*clip.audio) && tts::writeAudioFile(*clip.audio, audioFile.c_str())) {
    emit(page, "message-change", {tts::kAudioFileName});
  }
  if (clip.feedId != 0) publishOutcome(clip.feedId, "spoken");
}

void ClipPublisher::queueChanged(const speech::QueueState& state) {
  Json queue = {{"pending", state.pending}, {"playingId", nullptr}};
  if (state.playingId) queue["playingId"] = *state.playingId;
  emitJson(context(), kQueueEvent, compact(Json::array({queue})));
}

void ClipPublisher::repliesDropped(const std::vector<speech::DroppedReply>& dropped) {
  for (const speech::DroppedReply& reply : dropped) publishOutcome(reply.feedId, speech::fateName(reply.fate));
}

std::uint64_t ClipPublisher::nextFeedId() { return ++lastFeedId; }

void ClipPublisher::publishFeed(const FeedEntry& entry) {
  Json row = {{"id", entry.id},
              {"kind", std::string(speech::kindName(entry.kind))},
              // As a text: ids go past what a JavaScript number holds exactly.
              {"userId", std::to_string(entry.userId)},
              {"nickname", entry.nickname},
              {"text", entry.text},
              {"reply", entry.reply},
              {"outcome", entry.outcome},
              {"reason", entry.reason}};
  emitJson(context(), kFeedEvent, compact(Json::array({row})));
}

void ClipPublisher::publishOutcome(std::uint64_t feedId, std::string_view outcome) {
  Json update = {{"id", feedId}, {"outcome", std::string(outcome)}};
  emitJson(context(), kFeedEvent, compact(Json::array({update})));
}

void ClipPublisher::setContext(PageEventsPtr context) {
  std::lock_guard lock(mutex);
  pageContext = std::move(context);
}

PageEventsPtr ClipPublisher::context() const {
  std::lock_guard lock(mutex);
  return pageContext;
}

std::shared_ptr<const std::string> ClipPublisher::clip(speech::ClipId id) const {
  std::lock_guard lock(mutex);
  for (const Kept& k : kept) {
    if (k.id == id) return k.audio;
  }
  return nullptr;
}

}  // namespace ovantra::app
