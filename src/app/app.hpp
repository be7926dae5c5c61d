#pragma once
// App: the backend object whose operations the page calls (Connect, Disconnect, Greet, and the
// playback reports and controls), and the startup hook that hands it the application context.
// It wires the steps of the program together: the room reports its events to a Responder, which
// turns them into replies for the speech queue; the queue's clips go to a ClipPublisher, which
// stores them and announces them to the page.
//
// Threads: the bound operations are called from page-call threads, any number at once.
// Only one Connect runs at a time; a Connect that arrives meanwhile returns false at once.
// Disconnect may race a Connect that replaces the current room. startup is called once, before
// the page can make its first call.
//
// The operations answer typed values; the bridge (shell/bridge.hpp) alone turns them into the
// page's JSON and is the one place that catches what an operation may throw (memory, a library),
// answering the page as the operation would on a failure. Nothing below throws by design.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clip_publisher.hpp"
#include "app/live_room.hpp"
#include "app/page_settings.hpp"
#include "app/reply_filter.hpp"
#include "app/responder.hpp"
#include "app/room_session.hpp"
#include "app/settings_store.hpp"
#include "app/site_account.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "room/room.hpp"
#include "app/page_events.hpp"
#include "speech/local_voice.hpp"
#include "speech/speech_fallback.hpp"
#include "speech/speech_queue.hpp"
#include "tmpl/tmpl.hpp"
#include "tts/voice_list.hpp"

namespace ovantra::app {

// The resolver that App uses in the program: room::Room::create with `settings`.
RoomResolver newRoomResolver(room::RoomSettings settings);

// How rooms live on: reconnecting after a drop (unless the streamer's settings turn it off), and
// the clock and jitter of the backoff (tests).
struct LifecycleOptions {
  bool reconnect = true;  // false: never, whatever the settings say (--no-reconnect)
  std::shared_ptr<const Clock> clock;
  std::function<double()> jitter;
};

// What a preview did: the text it speaks, or the template's problem (nothing is spoken then).
struct PreviewOutcome {
  std::optional<tmpl::Problem> problem;
  std::string text;
};

// What the page hears of speech: the fallback's state, and the local voice's.
struct SpeechStatus {
  speech::SpeechState state;
  Status localVoice;
};
nlohmann::json speechStatusValue(const SpeechStatus& status);

// How long the end of the program waits for a closed room's threads.
inline constexpr std::chrono::milliseconds kRoomEndLimit{1500};

// How the program's rooms reach the live site (see room/site_session.hpp).
struct SiteOptions {
  // A cookies.txt file whose cookies the plain site session sends; empty: none.
  std::string cookieFile;
  // A browser's site session, which every room of the current wire profile uses; empty: the
  // plain one.
  std::shared_ptr<room::SiteSession> session;
  // The same session's windows, where a person passes a verification the room page asks for;
  // null: such an attempt fails with the page's reason.
  std::shared_ptr<room::SessionWindows> windows;
  std::chrono::milliseconds verificationWait{std::chrono::minutes(2)};
};

class App {
 public:
  // The program's App: rooms on `endpoints` with the built-in heartbeat, speech from the
  // read-aloud service on the same endpoints, clips written to a.mp3 in the working folder.
  // `signer` signs push addresses under the current wire profile (see room/signer.hpp).
  explicit App(Endpoints endpoints = {}, room::Signer signer = {}, LifecycleOptions lifecycle = {},
               SiteOptions site = {});
  // Rooms come from `resolver`; `synthesize` replaces the read-aloud service when set, and
  // `policy` the queue's rules (tests). Without `synthesize`, the read-aloud service speaks with
  // the local voice standing in when it fails (not under the legacy wire).
  App(Endpoints endpoints, RoomResolver resolver, speech::Synthesizer synthesize = {},
      speech::QueuePolicy policy = {}, LifecycleOptions lifecycle = {});
  ~App();

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Decodes `config` (the JSON text of a RoomTtsConfig), disconnects the current room, resolves
  // and connects the named one. True when the new room is connected.
  bool Connect(const std::string& config);

  // Disconnects the current room, if any; a room that is not running does nothing. Also ends a
  // Connect or a reconnect under way.
  void Disconnect();

  // The page's settings kept by the backend (see settings_store.hpp): the stored JSON object, or
  // null when there is none yet.
  nlohmann::json LoadSettings();
  // Stores the page's settings (a JSON object); false, with a log line, when they cannot be.
  // The filters among them (see reply_filter.hpp) and the reading rules (speakable_text.hpp) take
  // effect at once, also for a running room.
  bool SaveSettings(const std::string& json);
  // Where the settings are kept; empty: in memory only (tests). Call before the page's first call.
  void setSettingsFile(std::string file);

  // The room's state as the page shows it (see room_session.hpp). The same object goes to the page
  // as the event "room-state" at every change.
  RoomStatus State() const;

  // Whether the online voice speaks or the local one stands in for it (see
  // speech/speech_fallback.hpp), and whether there is a local voice; nothing where speech has no
  // fallback (the legacy wire, a synthesizer given by a test). The same object goes to the page as
  // the event "speech-state" at every change.
  std::optional<SpeechStatus> Speech();

  // Whether a reply template parses and renders with the sample values: nothing, or its first
  // problem (1-based line and column; the column counts characters).
  std::optional<tmpl::Problem> CheckTemplate(const std::string& text);

  // Speaks `text`, rendered with the sample values, in `voice` (empty: the first built-in voice)
  // through the queue and the page's player, connected or not.
  PreviewOutcome Preview(const std::string& text, const std::string& voice);

  // The voices to offer (see tts/voice_list.hpp): from the cache when it is less than a day old,
  // else from the speech service, else from the old cache, else the two built-in voices alone.
  // One call asks the service at a time.
  std::vector<tts::Voice> Voices();
  // Where the voice list is cached; empty: nowhere. Call before the page's first call.
  void setVoiceCacheFile(std::string file);

  // The streamer's account on the live site (see site_account.hpp); not available without
  // setAccount(). The same object goes to the page as the event "account" at every change.
  AccountStatus Account();
  // Opens the sign-in window; its outcome comes as an "account" event.
  Status SignIn();
  Status SignOut();
  // Where the account lives: the browser's site session and its windows. Call before the page's
  // first call; `changed` is the App's own.
  void setAccount(SiteAccountOptions options);

  // "Hello <name>, It's show time!"
  std::string Greet(const std::string& name);

  // The page's reports on the clips it plays, by their ids (see ClipPublisher).
  void PlaybackStarted(speech::ClipId id);
  void PlaybackEnded(speech::ClipId id);
  // The page stopped the playing clip to go on to the next.
  void SkipCurrent();
  // Drops every waiting reply; notices stay.
  void ClearQueue();

  // The program is ending: a Connect or reconnect under way gives up (its page request, signing or
  // handshake), the room is closed without a notice, and its threads are waited for up to
  // `limit` (true when they ended). The speech queue ends with the App, which also ends a room
  // left connected this way (waiting kRoomEndLimit). Not a page call.
  bool shutdown(std::chrono::milliseconds limit);

  // Whether a control page listens to the events (and so plays the clips and reports on them).
  void setPageSubscribed(bool subscribed);
  // A recent clip's audio, for the page to fetch; null when there is none of that id.
  std::shared_ptr<const std::string> clip(speech::ClipId id) const;

  // The startup hook: keeps the application context for the rooms it will create.
  void startup(PageEventsPtr context) noexcept;

  PageEventsPtr context() const;

 private:
  bool connectLocked(const std::string& config);
  struct CurrentRoom {
    std::shared_ptr<RoomSession> session;
    speech::SourceId source = 0;
  };
  CurrentRoom currentRoomCopy() const;
  // Stops a room's session and drops whatever it still had to say (also when the room was no
  // longer running, and so reported nothing).
  Status stop(const CurrentRoom& current);
  void publishStatus(speech::SourceId source, const RoomStatus& status);
  // The filters, the reading rules, the reply age limit and the voice's prosody of the settings,
  // from now on.
  void applySettings(const PageSettings& settings);
  SpeakableRules speakableUnderWire(const SpeakableRules& rules) const;

  Endpoints endpoints;
  RoomResolver resolver;
  LifecycleOptions lifecycle;
  std::shared_ptr<ClipPublisher> publisher;
  // The online service's stand-in; null without a fallback.
  std::shared_ptr<speech::LocalVoice> localVoice;
  std::shared_ptr<speech::SpeechFallback> fallback;
  std::shared_ptr<speech::SpeechQueue> queue;
  Duration defaultMaxAge;
  std::shared_ptr<FilterBox> filters = std::make_shared<FilterBox>();
  // How the viewer's values are read out; every rule off under the legacy wire.
  std::shared_ptr<SpeakableBox> speakable = std::make_shared<SpeakableBox>();
  // Numbers the rooms, so that a replaced room's waiting replies can be told apart.
  speech::SourceId lastSource = 0;

  // Held for a whole Connect; only ever taken with try_lock (but by shutdown, which waits).
  std::mutex connectLock;
  bool shuttingDown = false;  // under connectLock: no Connect begins any more

  // Guards currentRoom and status: copied out under it, never used while holding it.
  mutable std::mutex stateMutex;
  CurrentRoom currentRoom;
  RoomStatus status;

  std::unique_ptr<SettingsStore> settingsStore;
  std::unique_ptr<SiteAccount> account;

  // Held for a whole Voices call: a second page call waits and then finds the fresh cache.
  std::mutex voicesMutex;
  std::string voiceCacheFile;
};

}  // namespace ovantra::app
