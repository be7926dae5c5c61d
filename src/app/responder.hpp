#pragma once
// What the program does with a room's reports: each chat comment, gift, like and entry is
// written as its log line ("[弹幕] …", "[礼物] …", "[点赞] …", "[入场] …"), turned into a reply and
// handed to the speech queue (an empty reply is not). A room that connects or is disconnected
// has its notice spoken ahead of every reply, and the call that connected or disconnected it
// waits for that notice (up to a limit); a disconnected room's waiting replies are dropped. A
// dropped connection is neither spoken nor retried. The streamer's filters may hold an event's
// reply back; every event becomes a row of the page's feed either way. The viewer's values go into
// the reply as they are read out (speakable_text.hpp); the filters, the log lines, the "tmpl:"
// line and the feed row's nickname keep them as they came, and the feed row's text is the one
// spoken. A comment the rules leave nothing of to read gets no reply.
//
// Event calls come from the room's read thread and notices from page-call threads, possibly at
// the same moment; a Responder only reads its own immutable parts and never waits for speech
// on the read thread.

#include <chrono>
#include <memory>
#include <string>

#include "app/feed.hpp"
#include "app/replies.hpp"
#include "app/reply_filter.hpp"
#include "app/speakable_text.hpp"
#include "room/room.hpp"
#include "speech/speech_queue.hpp"

namespace ovantra::app {

inline constexpr const char* kConnectNotice = "已连接到房间";
inline constexpr const char* kDisconnectNotice = "连接已断开";

// How long a connect or disconnect waits for its notice to be spoken.
inline constexpr std::chrono::milliseconds kNoticeWait{5000};

// Where the streamer's filters and reading rules come from and where the feed rows go; any may be
// absent (no filtering, values read as they came, no feed).
struct ReplyRouting {
  std::shared_ptr<const FilterBox> filters;
  std::shared_ptr<FeedSink> feed;
  std::shared_ptr<const SpeakableBox> speakable;
};

class Responder final : public room::RoomListener {
 public:
  // `source` tells this room's replies apart from those of other rooms in the queue.
  Responder(Replies replies, std::string voice, std::string webRoomId, std::shared_ptr<speech::SpeechQueue> queue,
            speech::SourceId source, std::chrono::milliseconds noticeWait = kNoticeWait, ReplyRouting routing = {});

  void onChat(const room::ChatEvent& event) override;
  void onGift(const room::GiftEvent& event) override;
  void onLike(const room::LikeEvent& event) override;
  void onMember(const room::MemberEvent& event) override;
  void onStateChanged(room::RoomState state, std::string reason) override;

 private:
  // Filters the event, queues its reply and reports the feed row. The reply is rendered only
  // when the event passes the filters, so a filtered event prints no template line.
  template <typename Render>
  void answer(const ViewerEvent& event, std::string feedText, Render render, speech::GiftCombo combo = {});
  void speakNotice(const std::string& notice);
  SpeakableRules rules() const;

  const Replies replies;
  const std::string voice;
  const std::string webRoomId;
  const std::shared_ptr<speech::SpeechQueue> queue;
  const speech::SourceId source;
  const std::chrono::milliseconds noticeWait;
  const ReplyRouting routing;
};

}  // namespace ovantra::app
