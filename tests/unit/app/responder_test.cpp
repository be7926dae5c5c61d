// What the app does with a room's reports: the log line, the reply, and the reply handed to the
// speech queue, in that order; the notices of connecting and disconnecting, waited for; and the
// fields the queue's rules need (the user of a like, the combo of a gift).

#include "app/responder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

using namespace std::chrono_literals;

// Everything that happens, in one sequence: "log:", "console:", "speak:" (the synthesizer) and
// "clip:" (the queue's sink) entries.
class Journal : public speech::ClipSink {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return entries;
  }
  void deliver(const speech::Clip& clip) override {
    add("clip:" + std::string(speech::kindName(clip.kind)) + " " + clip.text);
  }

 private:
  std::mutex mutex;
  std::vector<std::string> entries;
};

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = std::make_shared<Journal>();
    log::setSinkForTesting([journal = journal](log::Stream stream, std::string_view text) {
      static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      std::string line(text);
      if (stream == log::Stream::Err) {
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
        line = std::regex_replace(line, prefix, "");
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      journal->add((stream == log::Stream::Err ? "log:" : "console:") + line);
    });
    useSynthesizer([this](const speech::SynthesisRequest& request) -> Result<std::string> {
      journal->add("speak:" + request.text + "|" + request.voice);
      return std::string("audio");
    });
  }
  void TearDown() override {
    queue.reset();
    log::setSinkForTesting({});
  }

  void useSynthesizer(speech::Synthesizer synthesize) {
    queue.reset();
    speech::SpeechQueueOptions options;
    options.synthesize = std::move(synthesize);
    options.sink = journal;
    queue = std::make_shared<speech::SpeechQueue>(std::move(options));
  }

  Responder make(const std::string& enter, const std::string& chat, const std::string& gift, const std::string& like,
                 std::chrono::milliseconds noticeWait = kNoticeWait) {
    RoomTtsConfig config;
    config.enterTemplate = enter;
    config.chatTemplate = chat;
    config.giftTemplate = gift;
    config.likeTemplate = like;
    return Responder(Replies(config), "zh-CN-XiaoxiaoNeural", "123", queue, 1, noticeWait);
  }
  Responder plain(std::chrono::milliseconds noticeWait = kNoticeWait) {
    return make("enter {{.NickName}}", "chat {{.NickName}} {{.Msg}}", "gift {{.NickName}} {{.GiftName}} {{.N}}",
                "like {{.NickName}} {{.N}}", noticeWait);
  }
  void settle() { ASSERT_TRUE(queue->waitUntilIdleForTesting()); }

  // The first synthesis waits at firstHeld (firstEntered opens once it is there), so that the
  // next replies queue up behind it.
  void holdFirstSynthesis() {
    useSynthesizer([this, first = true](const speech::SynthesisRequest& request) mutable -> Result<std::string> {
      if (first) {
        first = false;
        firstEntered.release();
        firstHeld.wait();
      }
      journal->add("speak:" + request.text);
      return std::string("audio");
    });
  }
  testing::Gate firstEntered;
  testing::Gate firstHeld;

  std::shared_ptr<Journal> journal;
  std::shared_ptr<speech::SpeechQueue> queue;
};

struct HandledCase {
  const char* name;
  std::function<void(Responder&)> report;
  std::string logLine;
  std::string templateLine;
  std::string kind;
  std::string reply;
};

TEST_F(ResponderTest, LogThenRenderThenSpeak) {
  const std::vector<HandledCase> table = {
      {"Chat",
       [](Responder& r) {
         r.onChat({1, "Alice", "hello"});
       },
       "[弹幕] Alice : hello", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello NickName:Alice]",
       "chat", "chat Alice hello"},
      {"ChatWithoutUser",
       [](Responder& r) {
         r.onChat({0, "", "hello"});
       },
       "[弹幕]  : hello", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello NickName:]", "chat", "chat  hello"},
      // The line feed after the format is always written, also after a comment ending in one.
      {"ChatEndingInLineFeed",
       [](Responder& r) {
         r.onChat({1, "Alice", "hello\n"});
       },
       "[弹幕] Alice : hello\n", "tmpl: chat {{.NickName}} {{.Msg}} vars: map[Msg:hello\n NickName:Alice]",
       "chat", "chat Alice hello\n"},
      {"Gift",
       [](Responder& r) {
         room::GiftEvent gift;
         gift.nickname = "Alice";
         gift.giftName = "Rose";
         gift.comboCount = 3;
         gift.repeatCount = 8;  // not the count that is shown or spoken
         r.onGift(gift);
       },
       "[礼物] Alice : Rose * 3 ",
       "tmpl: gift {{.NickName}} {{.GiftName}} {{.N}} vars: map[GiftName:Rose N:3 NickName:Alice]",
       "gift", "gift Alice Rose 3"},
      {"GiftWithoutAnything", [](Responder& r) { r.onGift({}); }, "[礼物]  :  * 0 ",
       "tmpl: gift {{.NickName}} {{.GiftName}} {{.N}} vars: map[GiftName: N:0 NickName:]", "gift", "gift   0"},
      {"LikeShowsCountReplyGetsTotal",
       [](Responder& r) {
         r.onLike({1, "Alice", 15, 99});
       },
       "[点赞] Alice 点赞 * 15 ", "tmpl: like {{.NickName}} {{.N}} vars: map[N:99 NickName:Alice]", "like", "like Alice 99"},
      {"LargeCount",
       [](Responder& r) {
         r.onLike({1, "Bob", 18446744073709551615ull, 0});
       },
       "[点赞] Bob 点赞 * 18446744073709551615 ", "tmpl: like {{.NickName}} {{.N}} vars: map[N:0 NickName:Bob]",
       "like", "like Bob 0"},
      {"Member",
       [](Responder& r) {
         r.onMember({1, "Alice"});
       },
       "[入场] Alice 直播间", "tmpl: enter {{.NickName}} vars: map[NickName:Alice]", "entry", "enter Alice"},
  };
  for (const HandledCase& c : table) {
    SCOPED_TRACE(c.name);
    journal->clear();
    Responder responder = plain();
    c.report(responder);
    settle();
    EXPECT_EQ(journal->all(),
              (std::vector<std::string>{"log:" + c.logLine, "console:" + c.templateLine,
                                        "speak:" + c.reply + "|zh-CN-XiaoxiaoNeural", "clip:" + c.kind + " " + c.reply}));
  }
}

TEST_F(ResponderTest, EmptyReplyIsNeitherSpokenNorAnnounced) {
  Responder responder = make("", "", "", "");
  responder.onChat({1, "Alice", "hello"});
  responder.onGift({});
  settle();
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"log:[弹幕] Alice : hello", "log:[礼物]  :  * 0 "}));
}

TEST_F(ResponderTest, NoticesAreSpokenBeforeTheCallReturnsALostConnectionIsNot) {
  Responder responder = plain();
  responder.onStateChanged(room::RoomState::Connected, {});
  // No waiting here: the notice's clip is there once the call has returned.
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"speak:已连接到房间123|zh-CN-XiaoxiaoNeural",
                                                      "clip:notice 已连接到房间123"}));
  responder.onStateChanged(room::RoomState::Lost, "read: end of stream");
  responder.onStateChanged(room::RoomState::Disconnected, {});
  EXPECT_EQ(journal->all(),
            (std::vector<std::string>{"speak:已连接到房间123|zh-CN-XiaoxiaoNeural", "clip:notice 已连接到房间123",
                                      "speak:连接已断开|zh-CN-XiaoxiaoNeural", "clip:notice 连接已断开"}));
}

TEST_F(ResponderTest, AFailingNoticeIsPrintedAndTheCallGoesOn) {
  useSynthesizer([](const speech::SynthesisRequest&) -> Result<std::string> { return Error{"no network"}; });
  Responder responder = plain();
  responder.onStateChanged(room::RoomState::Connected, {});
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"console:no network"}));
}

TEST_F(ResponderTest, ANoticeIsWaitedForOnlySoLong) {
  testing::Gate held;
  useSynthesizer([&](const speech::SynthesisRequest& request) -> Result<std::string> {
    held.wait();
    journal->add("speak:" + request.text);
    return std::string("audio");
  });
  Responder responder = plain(50ms);
  responder.onStateChanged(room::RoomState::Connected, {});
  EXPECT_EQ(journal->all(),
            (std::vector<std::string>{"log:speech: notice \"已连接到房间123\" not spoken within 50 ms; going on"}));
  held.release();
  settle();
  EXPECT_EQ(journal->all().back(), "clip:notice 已连接到房间123");
}

// While the service is busy with the first reply, a disconnect drops what the room still had to
// say; its notice is spoken all the same.
TEST_F(ResponderTest, DisconnectDropsTheRoomsWaitingReplies) {
  holdFirstSynthesis();
  Responder responder = make("", "chat {{.Msg}}", "", "");
  responder.onChat({1, "A", "one"});
  firstEntered.wait();
  responder.onChat({2, "B", "two"});
  responder.onChat({3, "C", "three"});
  std::thread disconnect([&] { responder.onStateChanged(room::RoomState::Disconnected, {}); });
  // The disconnect drops the waiting replies at once, then waits for its notice.
  for (int i = 0; i < 1000; ++i) {
    auto all = journal->all();
    if (std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("log:speech: dropped", 0) == 0; }) == 2)
      break;
    std::this_thread::sleep_for(5ms);
  }
  firstHeld.release();
  disconnect.join();
  settle();
  auto all = journal->all();
  std::vector<std::string> spoken;
  for (const auto& e : all) {
    if (e.rfind("speak:", 0) == 0 || e.rfind("log:speech:", 0) == 0) spoken.push_back(e);
  }
  EXPECT_EQ(spoken, (std::vector<std::string>{
                        "log:speech: dropped chat reply \"chat two\": its room was disconnected",
                        "log:speech: dropped chat reply \"chat three\": its room was disconnected",
                        "speak:chat one", "speak:连接已断开"}));
}

// The queue's rules need the viewer of a like and the combo of a gift; both come from the event.
TEST_F(ResponderTest, LikesOfOneViewerMergeAndAGiftComboIsSpokenOnceAtItsEnd) {
  holdFirstSynthesis();
  Responder responder = plain();
  responder.onChat({9, "Z", "first"});  // keeps the worker busy while the rest arrive
  firstEntered.wait();
  responder.onLike({1, "Alice", 5, 100});
  responder.onLike({2, "Bob", 1, 101});
  responder.onLike({1, "Alice", 5, 105});
  room::GiftEvent rose;
  rose.userId = 1;
  rose.nickname = "Alice";
  rose.giftName = "Rose";
  rose.groupId = 77;
  for (std::uint64_t count : {1, 2, 3}) {
    rose.comboCount = count;
    rose.repeatEnd = count == 3 ? 1 : 0;
    responder.onGift(rose);
  }
  firstHeld.release();
  settle();
  std::vector<std::string> spoken;
  for (const auto& e : journal->all()) {
    if (e.rfind("speak:", 0) == 0) spoken.push_back(e);
  }
  EXPECT_EQ(spoken, (std::vector<std::string>{"speak:chat Z first", "speak:gift Alice Rose 3", "speak:like Alice 105",
                                              "speak:like Bob 101"}));
}

}  // namespace
}  // namespace ovantra::app

namespace ovantra::app {
namespace {

// The feed rows as the page would get them, in order: "<id> <kind> <outcome> <reason> | <reply>"
// for a new row, "<id> -> <outcome>" for an update.
class FeedRecorder final : public FeedSink, public speech::ClipSink {
 public:
  std::uint64_t nextFeedId() override { return ++last; }
  void publishFeed(const FeedEntry& entry) override {
    {
      std::lock_guard lock(mutex);
      names.push_back(entry.nickname);
    }
    add(std::to_string(entry.id) + " " + std::string(speech::kindName(entry.kind)) + " " + entry.outcome + " " +
        entry.reason + " | " + entry.reply + " | " + entry.text);
  }
  void deliver(const speech::Clip& clip) override {
    if (clip.feedId != 0) add(std::to_string(clip.feedId) + " -> spoken");
  }
  void repliesDropped(const std::vector<speech::DroppedReply>& dropped) override {
    for (const auto& reply : dropped) add(std::to_string(reply.feedId) + " -> " + std::string(fateName(reply.fate)));
  }
  // The nicknames of the new rows, in order.
  std::vector<std::string> nicknames() {
    std::lock_guard lock(mutex);
    return names;
  }
  // New rows in order, then the updates sorted: the speech worker's updates may come between
  // the new rows, and a gift may overtake a chat that still waits.
  std::vector<std::string> rows() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ordered;
    for (const auto& row : seen)
      if (row.find(" -> ") == std::string::npos) ordered.push_back(row);
    std::vector<std::string> updates;
    for (const auto& row : seen)
      if (row.find(" -> ") != std::string::npos) updates.push_back(row);
    std::sort(updates.begin(), updates.end());
    ordered.insert(ordered.end(), updates.begin(), updates.end());
    return ordered;
  }

 private:
  void add(std::string row) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(row));
  }
  std::atomic<std::uint64_t> last{0};
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::string> names;
};

class ResponderFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinkForTesting([](log::Stream, std::string_view) {});
    feed = std::make_shared<FeedRecorder>();
    speech::SpeechQueueOptions options;
    options.synthesize = [](const speech::SynthesisRequest&) -> Result<std::string> { return std::string("audio"); };
    options.sink = feed;
    queue = std::make_shared<speech::SpeechQueue>(std::move(options));
  }
  void TearDown() override {
    queue.reset();
    log::setSinkForTesting({});
  }
  Responder make(const std::string& chat, const std::string& gift = "gift {{.N}}") {
    RoomTtsConfig config;
    config.chatTemplate = chat;
    config.giftTemplate = gift;
    config.likeTemplate = "like {{.N}}";
    config.enterTemplate = "hi {{.NickName}}";
    return Responder(Replies(config), "v", "1", queue, 1, kNoticeWait, ReplyRouting{filters, feed, speakable});
  }
  void settle() { ASSERT_TRUE(queue->waitUntilIdleForTesting()); }

  std::shared_ptr<FilterBox> filters = std::make_shared<FilterBox>();
  std::shared_ptr<SpeakableBox> speakable = std::make_shared<SpeakableBox>(SpeakableRules::none());
  std::shared_ptr<FeedRecorder> feed;
  std::shared_ptr<speech::SpeechQueue> queue;
};

TEST_F(ResponderFeedTest, EveryEventGetsARowWithItsReplyOrWhyNone) {
  ReplyFilter filter;
  filter.blockedUsers = {"42", "阿坏"};
  filter.blockedWords = {"广告"};
  filter.speakEntry = false;
  filter.minGiftCombo = 5;
  filters->set(filter);
  Responder responder = make("chat {{.Msg}}");
  responder.onChat(room::ChatEvent{7, "小明", "你好"});
  responder.onChat(room::ChatEvent{42, "someone", "hello"});
  responder.onChat(room::ChatEvent{8, "阿坏", "hello"});
  responder.onChat(room::ChatEvent{9, "小红", "看广告"});
  responder.onMember(room::MemberEvent{10, "小刚"});
  room::GiftEvent small{11, "小李", 1, "小心心", 3, 0, 0, 0, 1};
  room::GiftEvent enough{11, "小李", 1, "小心心", 6, 0, 0, 0, 1};
  responder.onGift(small);
  responder.onGift(enough);
  settle();
  EXPECT_EQ(feed->rows(), (std::vector<std::string>{
                              "1 chat queued  | chat 你好 | 你好",
                              "2 chat filtered blocked-user |  | hello",
                              "3 chat filtered blocked-user |  | hello",
                              "4 chat filtered blocked-word |  | 看广告",
                              "5 entry filtered kind-off |  | ",
                              "6 gift filtered combo-too-small |  | 小心心 × 3",
                              "7 gift queued  | gift 6 | 小心心 × 6",
                              "1 -> spoken",
                              "7 -> spoken",
                          }));
}

// The filter is read at every event: a change applies to the running room at once.
TEST_F(ResponderFeedTest, AFilterChangeAppliesToTheNextEventAndAnEmptyTemplateSaysSo) {
  Responder responder = make("", "gift {{.N}}");
  responder.onChat(room::ChatEvent{7, "小明", "你好"});
  ReplyFilter muted;
  muted.blockedUsers = {"小明"};
  filters->set(muted);
  responder.onLike(room::LikeEvent{7, "小明", 2, 10});
  filters->set(ReplyFilter{});
  responder.onLike(room::LikeEvent{7, "小明", 2, 12});
  settle();
  EXPECT_EQ(feed->rows(), (std::vector<std::string>{
                              "1 chat empty  |  | 你好",
                              "2 like filtered blocked-user |  | × 2",
                              "3 like queued  | like 12 | × 2",
                              "3 -> spoken",
                          }));
}

// The viewer's values are read out in the reply and shown so in the feed's text; the filters, the
// feed's nickname and the log lines keep them as they came; the template's own text is its own.
TEST_F(ResponderFeedTest, RepliesReadTheViewersValuesAsSpokenAndEverythingElseKeepsThemAsTheyCame) {
  speakable->set(SpeakableRules{});
  ReplyFilter filter;
  filter.blockedWords = {"[玫瑰]", "777"};
  filter.blockedUsers = {"✨阿坏✨"};
  filters->set(filter);
  Responder responder = make("{{.NickName}}说{{.Msg}}", "{{.NickName}}送了{{.N}}个666{{.GiftName}}");
  log::Capture capture;
  responder.onChat(room::ChatEvent{7, "✨小明✨", "666[比心]"});
  // What the rules leave of these would pass the filters; what came does not.
  responder.onChat(room::ChatEvent{8, "小红", "[玫瑰]你好"});
  responder.onChat(room::ChatEvent{9, "小刚", "777"});
  responder.onChat(room::ChatEvent{0, "✨阿坏✨", "hello"});
  // Nothing left to read: no reply, no template line, nothing queued.
  responder.onChat(room::ChatEvent{10, "小李", "[比心][ok]"});
  responder.onChat(room::ChatEvent{10, "小李", " [比心] "});
  room::GiftEvent gift{11, "666", 1, "[比心]小心心", 3, 0, 0, 0, 1};
  responder.onGift(gift);
  settle();
  EXPECT_EQ(feed->rows(), (std::vector<std::string>{
                              "1 chat queued  | 小明说六六六 | 六六六",
                              "2 chat filtered blocked-word |  | 你好",
                              "3 chat filtered blocked-word |  | 七七七",
                              "4 chat filtered blocked-user |  | hello",
                              "5 chat empty  |  | ",
                              "6 chat empty  |  | ",
                              "7 gift queued  | 六六六送了3个666小心心 | 小心心 × 3",
                              "1 -> spoken",
                              "7 -> spoken",
                          }));
  EXPECT_EQ(feed->nicknames(), (std::vector<std::string>{"✨小明✨", "小红", "小刚", "✨阿坏✨", "小李", "小李", "666"}));
  std::vector<std::string> templateLines;
  std::istringstream out(capture.out());
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("tmpl: ")) templateLines.push_back(line);
  }
  EXPECT_EQ(templateLines, (std::vector<std::string>{
                               "tmpl: {{.NickName}}说{{.Msg}} vars: map[Msg:666[比心] NickName:✨小明✨]",
                               "tmpl: {{.NickName}}送了{{.N}}个666{{.GiftName}} vars: map[GiftName:[比心]小心心 N:3 "
                               "NickName:666]",
                           }));
  EXPECT_NE(capture.err().find("[弹幕] ✨小明✨ : 666[比心]"), std::string::npos) << capture.err();
}

// The rules are read at every event: a change applies to the running room at once. With every
// rule off a comment of spaces is answered as it always was; a comment that came empty is, under
// any rules.
TEST_F(ResponderFeedTest, ARulesChangeAppliesToTheNextEvent) {
  Responder responder = make("{{.NickName}}:{{.Msg}}");
  log::Capture quiet;
  responder.onChat(room::ChatEvent{7, "✨小明✨", "666"});
  responder.onChat(room::ChatEvent{7, "小明", "  "});
  SpeakableRules digitsOnly = SpeakableRules::none();
  digitsOnly.digits = true;
  speakable->set(digitsOnly);
  responder.onChat(room::ChatEvent{7, "✨小明✨", "666"});
  responder.onChat(room::ChatEvent{7, "小明", "  "});
  responder.onChat(room::ChatEvent{7, "小明", ""});
  settle();
  EXPECT_EQ(feed->rows(), (std::vector<std::string>{
                              "1 chat queued  | ✨小明✨:666 | 666",
                              "2 chat queued  | 小明:   |   ",
                              "3 chat queued  | ✨小明✨:六六六 | 六六六",
                              "4 chat empty  |  | ",
                              "5 chat queued  | 小明: | ",
                              "1 -> spoken",
                              "2 -> spoken",
                              "3 -> spoken",
                              "5 -> spoken",
                          }));
}

}  // namespace
}  // namespace ovantra::app
