#include "app/app.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"
#include "app/replies.hpp"
#include "log/log.hpp"
#include "speech/service_synthesizer.hpp"
#include "tmpl/tmpl.hpp"
#include "tts/tts.hpp"
#include "tts/voice_list.hpp"

namespace ovantra::app {
namespace {

// room::Room as App sees it.
class NetworkRoom final : public LiveRoom {
 public:
  explicit NetworkRoom(std::shared_ptr<room::Room> room) : room(std::move(room)) {}
  Status connect() override { return room->connect(); }
  Status disconnect() override { return room->disconnect(); }
  void retire() override { room->retire(); }
  bool waitForThreadsToEnd(std::chrono::milliseconds limit) override { return room->waitForThreadsToEnd(limit); }

 private:
  std::shared_ptr<room::Room> room;
};

std::shared_ptr<speech::SpeechQueue> newQueue(speech::Synthesizer synthesize, speech::QueuePolicy policy,
                                              std::shared_ptr<ClipPublisher> publisher) {
  speech::SpeechQueueOptions options;
  options.policy = policy;
  options.synthesize = std::move(synthesize);
  options.sink = std::move(publisher);
  return std::make_shared<speech::SpeechQueue>(std::move(options));
}

// A pasted push address carries a signature: the settings line on the console leaves it out.
std::string withoutPushUrl(const std::string& config, const std::string& pushUrl) {
  if (pushUrl.empty()) return config;
  std::string shown = config;
  size_t at = shown.find(pushUrl);
  if (at == std::string::npos) return "(settings with a push address, not shown)";
  while (at != std::string::npos) {
    shown.replace(at, pushUrl.size(), "<hidden>");
    at = shown.find(pushUrl, at);
  }
  return shown;
}

}  // namespace

RoomResolver newRoomResolver(room::RoomSettings settings) {
  return
      [settings = std::move(settings)](
          const RoomRequest& request, std::shared_ptr<room::RoomListener> listener) -> Result<std::shared_ptr<LiveRoom>> {
        room::RoomSettings roomSettings = settings;
        roomSettings.givenPushUrl = request.pushUrl;
        roomSettings.recentMessages = request.recentMessages;
        roomSettings.verificationShown = request.verificationShown;
        roomSettings.onVerificationWait = request.onVerificationWait;
        if (request.watchdog && roomSettings.silenceLimit.count() == 0) roomSettings.silenceLimit = room::kSilenceLimit;
        auto created = room::Room::create(request.url, std::move(listener), std::move(roomSettings), request.stop);
        if (!created) return created.error();
        return std::shared_ptr<LiveRoom>(std::make_shared<NetworkRoom>(std::move(created).value()));
      };
}

namespace {
room::RoomSettings programRoomSettings(const Endpoints& endpoints, room::Signer signer,
                                       const LifecycleOptions& lifecycle, const SiteOptions& site) {
  room::RoomSettings settings;
  settings.endpoints = endpoints;
  settings.signer = std::move(signer);
  settings.cookieFile = site.cookieFile;
  settings.site = site.session;
  settings.verificationWindows = site.windows;
  settings.verificationWait = site.verificationWait;
  settings.clock = lifecycle.clock;
  return settings;
}
}  // namespace

App::App(Endpoints endpoints, room::Signer signer, LifecycleOptions lifecycle, SiteOptions site)
    : App(endpoints, newRoomResolver(programRoomSettings(endpoints, std::move(signer), lifecycle, site)), {}, {},
          lifecycle) {}

App::App(Endpoints endpoints, RoomResolver resolver, speech::Synthesizer synthesize, speech::QueuePolicy policy,
         LifecycleOptions lifecycle)
    : endpoints(std::move(endpoints)),
      resolver(std::move(resolver)),
      lifecycle(std::move(lifecycle)),
      publisher(std::make_shared<ClipPublisher>(tts::kAudioFileName)),
      settingsStore(std::make_unique<SettingsStore>(platform::configFile("settings.json"))),
      voiceCacheFile(platform::cacheFile("voices.json")) {
  if (!synthesize) {
    synthesize = speech::serviceSynthesizer(tts::speechSettingsFrom(this->endpoints));
    // The legacy wire speaks as it always did: the service alone.
    if (this->endpoints.wire != WireProfile::Legacy) {
      localVoice = std::make_shared<speech::LocalVoice>();
      speech::SpeechFallbackOptions fallbackOptions;
      fallbackOptions.online = std::move(synthesize);
      fallbackOptions.local = speech::localVoiceSynthesizer(localVoice);
      fallbackOptions.localReady = [localVoice = localVoice] { return localVoice->available().ok(); };
      fallbackOptions.changed = [publisher = publisher, localVoice = localVoice](const speech::SpeechState& now) {
        const nlohmann::json value = speechStatusValue(SpeechStatus{now, localVoice->available()});
        emitJson(publisher->context(), "speech-state",
                 "[" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]");
      };
      fallback = std::make_shared<speech::SpeechFallback>(std::move(fallbackOptions));
      synthesize = speech::synthesizerOf(fallback);
    }
  }
  defaultMaxAge = policy.maxAge;
  queue = newQueue(std::move(synthesize), policy, publisher);
  speakable->set(speakableUnderWire(SpeakableRules{}));
}

// A room left connected is closed quietly and its threads are waited for; then the queue
// stops, although a room's listener may still hold it: its worker may be delivering to the
// publisher, and no thread of ours may outlive the App.
App::~App() {
  (void)shutdown(kRoomEndLimit);
  queue->stop();
}

bool App::Connect(const std::string& config) {
  std::unique_lock lock(connectLock, std::try_to_lock);
  if (!lock.owns_lock() || shuttingDown) return false;
  const bool connected = connectLocked(config);
  // The room's page load may have shown that the site ended the session.
  if (account) (void)account->status();
  return connected;
}

AccountStatus App::Account() { return account ? account->status() : AccountStatus{}; }

Status App::SignIn() {
  if (!account) return Error{"这个模式不能登录 (没有浏览器会话)"};
  return account->signIn();
}

Status App::SignOut() {
  if (!account) return Error{"这个模式不能登录 (没有浏览器会话)"};
  return account->signOut();
}

void App::setAccount(SiteAccountOptions options) {
  options.changed = [publisher = publisher](const AccountStatus& now) {
    std::string arguments = "[";
    arguments += accountValue(now).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    arguments += "]";
    emitJson(publisher->context(), "account", arguments);
  };
  account = std::make_unique<SiteAccount>(std::move(options));
}

bool App::connectLocked(const std::string& config) {
  PageSettings decoded = decodePageSettings(config);
  log::console(decoded.form ? withoutPushUrl(config, decoded.form.value().pushUrl) : config);
  if (!decoded.form || decoded.form.value().roomId.empty()) return false;
  const RoomTtsConfig& settings = decoded.form.value();
  log::console("roomId: " + settings.roomId);

  // The templates are parsed here, once for the whole life of the room.
  Replies replies(settings);
  applySettings(decoded);

  const speech::SourceId source = ++lastSource;
  auto responder = std::make_shared<Responder>(std::move(replies), settings.voice, settings.roomId, queue, source,
                                               kNoticeWait, ReplyRouting{filters, publisher, speakable});
  RoomSessionOptions options;
  options.resolver = resolver;
  options.url = endpoints.liveOrigin + "/" + settings.roomId;
  options.pushUrl = settings.pushUrl;
  options.listener = std::move(responder);
  options.reconnect = lifecycle.reconnect && settings.autoReconnect.value_or(true);
  options.clock = lifecycle.clock;
  options.jitter = lifecycle.jitter;
  options.report = [this, source](const RoomStatus& changed) { publishStatus(source, changed); };
  // A message the service pushes twice is spoken once; the legacy wire handles every message it
  // gets, as it always did.
  if (endpoints.wire != WireProfile::Legacy) options.recentMessages = std::make_shared<room::RecentMessages>();
  auto session = std::make_shared<RoomSession>(std::move(options));

  // The new session is the current one before the old one stops: a Disconnect from here on
  // reaches the new room (and ends its Connect), never only the old one.
  CurrentRoom previous;
  {
    std::lock_guard guard(stateMutex);
    previous = currentRoom;
    currentRoom = CurrentRoom{session, source};
  }
  if (previous.session) {
    Status stopped = stop(previous);
    if (!stopped) log::error(stopped.error().message);
  }
  return session->start();
}

void App::Disconnect() {
  if (CurrentRoom current = currentRoomCopy(); current.session) {
    (void)stop(current);  // the outcome is not the page's concern
  }
}

bool App::shutdown(std::chrono::milliseconds limit) {
  // A Connect under way holds connectLock until it returns: its session is ended first, so that it
  // gives up at once, and once the lock is ours no other Connect begins.
  if (CurrentRoom current = currentRoomCopy(); current.session) (void)current.session->end(std::chrono::milliseconds(0));
  {
    std::lock_guard lock(connectLock);
    shuttingDown = true;
  }
  if (account) account->stop();
  CurrentRoom current = currentRoomCopy();
  if (!current.session) return true;
  const bool ended = current.session->end(limit);
  queue->closeSource(current.source);
  return ended;
}

Status App::stop(const CurrentRoom& current) {
  Status stopped = current.session->stop();
  queue->closeSource(current.source);
  return stopped;
}

void App::publishStatus(speech::SourceId source, const RoomStatus& changed) {
  std::string json = roomStatusJson(changed);
  {
    std::lock_guard guard(stateMutex);
    // A replaced room's late words (its stop, say) do not describe the room the page has now.
    if (currentRoom.source != source) return;
    status = changed;
  }
  emitJson(publisher->context(), "room-state", "[" + json + "]");
}

void App::applySettings(const PageSettings& settings) {
  if (fallback) fallback->setEnabled(settings.localFallback);
  queue->setMaxAge(settings.filter.maxReplyAge ? Duration(*settings.filter.maxReplyAge) : defaultMaxAge);
  filters->set(settings.filter);
  speakable->set(speakableUnderWire(settings.speakable));
  queue->setProsody(settings.prosody);
}

// The legacy wire reads every value as it came, as it always did.
SpeakableRules App::speakableUnderWire(const SpeakableRules& rules) const {
  return endpoints.wire == WireProfile::Legacy ? SpeakableRules::none() : rules;
}

nlohmann::json App::LoadSettings() {
  std::string stored = settingsStore->load();
  applySettings(decodePageSettings(stored));
  return nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
}

bool App::SaveSettings(const std::string& json) {
  Status saved = settingsStore->save(json);
  if (!saved) log::line("settings: " + saved.error().message);
  // What was kept applies at once, also to a running room; settings refused change nothing.
  if (saved) applySettings(decodePageSettings(json));
  return saved.ok();
}

void App::setSettingsFile(std::string file) { settingsStore = std::make_unique<SettingsStore>(std::move(file)); }

RoomStatus App::State() const {
  std::lock_guard guard(stateMutex);
  return status;
}

nlohmann::json speechStatusValue(const SpeechStatus& status) {
  nlohmann::json localVoice = {{"available", status.localVoice.ok()},
                               {"reason", status.localVoice ? std::string() : status.localVoice.error().message}};
  return {{"online", status.state.online}, {"reason", status.state.reason}, {"localVoice", std::move(localVoice)}};
}

std::optional<SpeechStatus> App::Speech() {
  if (!fallback) return std::nullopt;
  return SpeechStatus{fallback->state(), localVoice->available()};
}

namespace {

const tmpl::Variables& sampleVariables() {
  static const tmpl::Variables sample = {
      {"NickName", std::string("小明")}, {"Msg", std::string("你好")}, {"GiftName", std::string("小心心")}, {"N", 3ULL}};
  return sample;
}

constexpr const char* kPreviewVoice = "zh-CN-XiaoxiaoNeural";

}  // namespace

std::optional<tmpl::Problem> App::CheckTemplate(const std::string& text) {
  return tmpl::check(text, sampleVariables());
}

PreviewOutcome App::Preview(const std::string& text, const std::string& voice) {
  if (auto problem = tmpl::check(text, sampleVariables())) return {std::move(problem), {}};
  auto rendered = tmpl::render(text, sampleVariables());
  if (!rendered) return {tmpl::Problem{rendered.error().message}, {}};
  // Spoken like a notice: the streamer asked for it now, ahead of what waits; nobody waits here.
  (void)queue->addNotice(rendered.value(), voice.empty() ? kPreviewVoice : voice);
  return {std::nullopt, std::move(rendered).value()};
}

std::vector<tts::Voice> App::Voices() {
  std::lock_guard guard(voicesMutex);
  std::vector<tts::Voice> offered = tts::voices(tts::voiceListOptionsFrom(endpoints), voiceCacheFile);
  // First, where there is one: a streamer who picks it wants it found.
  if (localVoice && localVoice->available()) {
    tts::Voice local;
    local.shortName = speech::kLocalVoiceName;
    local.locale = "zh-CN";
    local.friendlyName = speech::kLocalVoiceLabel;
    local.displayName = speech::kLocalVoiceLabel;
    local.localName = speech::kLocalVoiceLabel;
    offered.insert(offered.begin(), std::move(local));
  }
  return offered;
}

void App::setVoiceCacheFile(std::string file) {
  std::lock_guard guard(voicesMutex);
  voiceCacheFile = std::move(file);
}

std::string App::Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

void App::PlaybackStarted(speech::ClipId id) { queue->playbackStarted(id); }

void App::PlaybackEnded(speech::ClipId id) { queue->playbackEnded(id); }

void App::SkipCurrent() { (void)queue->skipCurrent(); }

void App::ClearQueue() { queue->clearQueue(); }

void App::setPageSubscribed(bool subscribed) { queue->setPageSubscribed(subscribed); }

std::shared_ptr<const std::string> App::clip(speech::ClipId id) const { return publisher->clip(id); }

void App::startup(PageEventsPtr newContext) noexcept { publisher->setContext(std::move(newContext)); }

PageEventsPtr App::context() const { return publisher->context(); }

App::CurrentRoom App::currentRoomCopy() const {
  std::lock_guard guard(stateMutex);
  return currentRoom;
}

}  // namespace ovantra::app
