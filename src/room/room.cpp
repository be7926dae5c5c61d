#include "room/room.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "log/log.hpp"
#include "base/clock.hpp"
#include "protobuf/event_records.hpp"
#include "protobuf/frame.hpp"
#include "room/dispatch.hpp"
#include "room/header_text.hpp"
#include "room/push_address.hpp"
#include "room/room_state.hpp"
#include "room/visitor_id.hpp"

namespace ovantra::room {
namespace {

// ---- Room page -------------------------------------------------------------------------------

// The key as it stands in an escaped JSON string inside a script: roomId\":\"<digits>\"
constexpr std::string_view kRoomIdPrefix = R"(roomId\":\")";

const RE2& roomIdPattern() {
  // Anchored at a found prefix (see findInternalRoomId); the text is the pattern of the page.
  static const RE2 pattern(R"re(roomId\\":\\"(\d+)\\")re");
  return pattern;
}

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// ---- Push connection -------------------------------------------------------------------------

void noteThreadEnded(ThreadCount& count) {
  {
    std::lock_guard lock(count.mutex);
    --count.live;
  }
  count.changed.notify_all();
}

bool isCurrent(const Room::State& room) { return room.settings.endpoints.wire == WireProfile::Current; }

void sendAck(Room::State& room, uint64_t logId, std::string_view internalExt) {
  Status written = room.connection->write(isCurrent(room) ? protobuf::buildCurrentAck(logId, internalExt)
                                                          : protobuf::buildAck(logId, internalExt));
  if (!written) log::line(written.error().message);
}

void tellListener(Room::State& room, RoomState state, std::string reason) {
  try {
    room.listener->onStateChanged(state, std::move(reason));
  } catch (const std::exception& e) {
    log::line(std::string("room listener: ") + e.what());
  } catch (...) {
    log::line("room listener failed");
  }
}

// The listener's own failures in a report are its business; they must not undo a connect or a
// disconnect. Connected goes out only while the room runs; Lost only while it runs and after
// Connected; Disconnected only after Connected.
bool reportState(Room::State& room, RoomState state, std::string reason) {
  std::lock_guard reporting(room.reportMutex);
  switch (state) {
    case RoomState::Connected:
      if (!room.running.load()) return false;
      room.connectedReported = true;
      break;
    case RoomState::Lost:
      if (!room.running.load() || !room.connectedReported) return false;
      break;
    case RoomState::Disconnected:
      if (!room.connectedReported) return false;
      break;
  }
  tellListener(room, state, std::move(reason));
  return true;
}

// The read task: one frame at a time, acknowledged before its messages are reported in order.
// A listener that fails on a message ends the task: the room reports Lost (its owner decides what
// comes next), rather than staying connected and deaf.
void read(Room::State& room) {
  // The legacy wire reads every payload as gzip, as it always did; today's frames say.
  protobuf::FrameDecoder decoder(isCurrent(room) ? protobuf::PayloadRule::AsTheFrameSays
                                                 : protobuf::PayloadRule::AlwaysGzip);
  for (;;) {
    bool running = room.running.load();
    log::console(running ? "running: true" : "running: false");
    if (!running) {
      log::console("已关闭的连接");
      return;
    }
    Result<std::string> message = room.connection->nextMessage();
    if (!message) {
      log::line(message.error().message);
      // A failed read of a room nobody stopped: the service (or the network) dropped it.
      reportState(room, RoomState::Lost, message.error().message);
      return;
    }
    const protobuf::ReceivedFrame& frame = decoder.decode(message.value());
    if (frame.needAck) sendAck(room, frame.logId, frame.internalExt);
    for (const protobuf::MessageView& item : frame.messages) {
      if (!room.running.load()) {
        log::console("已关闭的连接...");
        return;
      }
      if (RecentMessages* recent = room.settings.recentMessages.get()) {
        const std::uint64_t id = item.msgId != 0 ? item.msgId : protobuf::commonMessageId(item.payload);
        if (!recent->firstSight(id)) continue;
      }
      std::string failure;
      try {
        dispatchMessage(item, *room.listener);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      if (!failure.empty()) {
        log::line("room listener: " + failure);
        reportState(room, RoomState::Lost, "room listener: " + failure);
        return;
      }
    }
  }
}

Result<PushConnection::Opened> openLegacy(Room::State& room) {
  PushConnection::Options options;
  options.url = buildLegacyPushUrl(room.settings.endpoints, room.internalId);
  options.headers = {{"Cookie", "ttwid=" + room.ttwid}, {"User-Agent", kPushUserAgent}};
  options.extraCaFile = room.settings.endpoints.extraCaFile;
  options.handshakeLimit = kHandshakeLimit;
  options.stop = room.stopConnecting.get_token();
  return PushConnection::open(options);
}

// The push handshake's cookies: the site session's for the push address (a signed-in viewer's
// among them), with the room page's visitor cookie when the session has none of that name. Without
// any from the session, exactly the visitor cookie, as it always was.
std::string pushCookieHeader(const std::string& ttwid, const std::string& siteCookies) {
  if (siteCookies.empty()) return "ttwid=" + ttwid;
  std::string_view rest = siteCookies;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string_view pair = trimmed(rest.substr(0, end));
    if (pair.substr(0, pair.find('=')) == "ttwid") return siteCookies;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (ttwid.empty()) return siteCookies;
  return "ttwid=" + ttwid + "; " + siteCookies;
}

// Signs the address, then tries the push hosts in order until one takes the connection; the
// whole of it is one attempt. The error of the last host tried is the attempt's.
Result<PushConnection::Opened> openCurrent(Room::State& room) {
  std::stop_token stop = room.stopConnecting.get_token();
  std::string signature = room.givenSignature;
  if (signature.empty()) {
    SignRequest request{room.url, kCurrentUserAgent, md5Hex(pushStub(room.internalId, room.userUniqueId))};
    Result<std::string> signed_ = room.site->sign(request, stop);
    if (!signed_) return signed_.error();
    signature = std::move(signed_).value();
    if (signature.empty()) return Error{"推送地址无法签名: 签名为空"};
  }
  const Endpoints& endpoints = room.settings.endpoints;
  std::vector<std::string> hosts = pushHosts(endpoints);
  if (hosts.empty()) return Error{"no push host"};
  Result<PushConnection::Opened> opened = connectCancelled();
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    if (stop.stop_requested()) return connectCancelled();
    PushConnection::Options options;
    options.url = buildCurrentPushUrl(host, endpoints.liveOrigin, room.internalId, room.userUniqueId, signature);
    Result<std::string> siteCookies = room.site->cookieHeader(options.url);
    if (!siteCookies) return siteCookies.error();
    options.headers = {{"Cookie", pushCookieHeader(room.ttwid, siteCookies.value())},
                       {"User-Agent", kCurrentUserAgent},
                       {"Origin", endpoints.liveOrigin},
                       {"Referer", room.url}};
    options.extraCaFile = endpoints.extraCaFile;
    options.handshakeLimit = kHandshakeLimit;
    options.serviceRefusalWords = true;
    options.stop = stop;
    opened = PushConnection::open(options);
    if (opened) return opened;
    if (i + 1 < hosts.size()) log::console(host + ": " + opened.error().message + "; 换用 " + hosts[i + 1]);
  }
  return opened;
}

}  // namespace

// ---- Free functions --------------------------------------------------------------------------

std::optional<std::string> findInternalRoomId(std::string_view body) {
  // Every match starts with the literal prefix, so trying the prefix's occurrences in order with
  // an anchored match finds the same leftmost match as an unanchored search, only faster.
  const RE2& pattern = roomIdPattern();
  re2::StringPiece text(body.data(), body.size());
  size_t from = 0;
  while (from < body.size()) {
    const size_t at = body.find(kRoomIdPrefix, from);
    if (at == std::string_view::npos) return std::nullopt;
    re2::StringPiece groups[2];
    if (pattern.Match(text, at, body.size(), RE2::ANCHOR_START, groups, 2)) {
      return std::string(groups[1].data(), groups[1].size());
    }
    from = at + 1;
  }
  return std::nullopt;
}

std::string ttwidFromSetCookies(const std::vector<std::string>& setCookieValues) {
  for (const std::string& line : setCookieValues) {
    std::string_view pair = trimmed(line);
    pair = trimmed(pair.substr(0, pair.find(';')));
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = trimmed(pair.substr(0, equals));
    std::string_view value = pair.substr(equals + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(c); })) continue;
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return isCookieValueByte(c); })) continue;
    if (name == "ttwid") return std::string(value);
  }
  return "";
}

std::string buildPushUrl(const Endpoints& endpoints, const std::string& id) { return buildLegacyPushUrl(endpoints, id); }

Result<std::shared_ptr<Room>> Room::create(const std::string& url, std::shared_ptr<RoomListener> listener,
                                           RoomSettings settings, std::stop_token stop) {
  try {
    if (!listener) return Error{"room: no listener"};
    const bool current = settings.endpoints.wire == WireProfile::Current;
    std::shared_ptr<SiteSession> site = current ? settings.site : nullptr;
    if (site && !settings.cookieFile.empty()) site = withCookieFile(site, settings.cookieFile);
    if (!site) {
      // The legacy profile's request stays as it always was: its browser identity, no cookies.
      site = makePlainSiteSession(PlainSiteOptions{settings.endpoints, current ? kCurrentUserAgent : kPageUserAgent,
                                                   current ? settings.cookieFile : std::string(), settings.signer});
    }
    Result<RoomPage> page = site->load(url, stop);
    if (!page) {
      site->release();
      log::line(page.error().message);
      return page.error();
    }
    std::optional<std::string> internalId = findInternalRoomId(page.value().body);
    if (!internalId && current && classifyRoomPage(page.value()) == PageOutcome::Verification &&
        settings.verificationWindows && (!settings.verificationShown || !settings.verificationShown->exchange(true))) {
      // Only a person can pass it: the page goes into a window, and the attempt waits for them.
      log::line("需要验证: " + std::string(kVerificationWaitReason));
      if (settings.onVerificationWait) settings.onVerificationWait();
      Result<RoomPage> verified = settings.verificationWindows->verify(settings.verificationWait, stop);
      if (!verified) {
        site->release();
        log::line(verified.error().message);
        return verified.error();
      }
      page = std::move(verified);
      internalId = findInternalRoomId(page.value().body);
    }
    if (!internalId) {
      site->release();
      if (!current) {
        log::line("No match found");
        return Error{"No match found"};
      }
      // Today's site guards its pages: say what the page was, not only what it lacked.
      Error failed = pageOutcomeError(classifyRoomPage(page.value()), page.value());
      log::line(failed.message);
      return failed;
    }
    auto state = std::make_unique<Room::State>();
    state->site = site;
    state->url = url;
    state->ttwid = ttwidFromSetCookies(page.value().setCookies);
    state->internalId = std::move(*internalId);
    if (current) {
      if (!settings.givenPushUrl.empty()) {
        Result<GivenPushAddress> given = parseGivenPushUrl(settings.givenPushUrl);
        if (!given) return given.error();
        if (given.value().roomId != state->internalId) {
          return Error{"粘贴的推送地址属于另一个房间 (room_id " + given.value().roomId + "，本房间 " + state->internalId +
                       ")"};
        }
        state->userUniqueId = given.value().userUniqueId;
        state->givenSignature = given.value().signature;
      } else if (std::optional<std::string> pageId = findUserUniqueId(page.value().body)) {
        state->userUniqueId = std::move(*pageId);
      } else {
        state->userUniqueId = storedVisitorId(settings.visitorIdFile.empty() ? defaultVisitorIdFile()
                                                                              : settings.visitorIdFile);
      }
      // The room page does not always hand out the visitor cookie; the site's front page does. (A
      // browser's session has it in its store from the page itself.)
      if (state->ttwid.empty() && !settings.site) {
        Result<RoomPage> front = site->load(settings.endpoints.liveOrigin + "/", stop);
        if (front) {
          state->ttwid = ttwidFromSetCookies(front.value().setCookies);
        } else {
          log::line("ttwid: " + front.error().message);
        }
      }
    }
    state->listener = std::move(listener);
    state->settings = std::move(settings);
    if (stop.stop_possible()) {
      state->forwardStop.emplace(stop, std::function<void()>([source = state->stopConnecting]() mutable {
                                   source.request_stop();
                                 }));
    }
    return std::make_shared<Room>(std::move(state));
  } catch (const std::exception& e) {
    log::line(e.what());
    return Error{e.what()};
  }
}

// ---- Room ------------------------------------------------------------------------------------

bool moveTo(Room::State& room, RoomPhase from, RoomPhase to, std::shared_ptr<PushConnection>* connection) {
  std::lock_guard lock(room.phaseMutex);
  if (room.phase != from) return false;
  room.phase = to;
  if (to == RoomPhase::Running && connection) room.connection = *connection;
  if (to == RoomPhase::Stopped && connection) *connection = room.connection;
  room.running.store(to == RoomPhase::Running);
  if (to == RoomPhase::Stopped) room.stopConnecting.request_stop();
  return true;
}

namespace {

// Moves the room to Stopped from whatever phase it is in; hands back the connection of a room
// that was running (null otherwise). False when it had stopped already.
bool stopRoom(Room::State& room, std::shared_ptr<PushConnection>& connection) {
  for (RoomPhase from : {RoomPhase::Running, RoomPhase::Connecting, RoomPhase::Created}) {
    if (moveTo(room, from, RoomPhase::Stopped, from == RoomPhase::Running ? &connection : nullptr)) return true;
  }
  return false;
}

void step(Room::State& room, ConnectStep at) {
  if (room.settings.onConnectStep) room.settings.onConnectStep(at);
}

}  // namespace

Room::Room(std::unique_ptr<State> roomState) : state(std::move(roomState)) {}

Room::~Room() {
  // The last owner may be one of the room's own threads: it cannot join itself, and it is past
  // every use of the room by then, so it lets itself go. The other thread is at its very end.
  for (std::thread* thread : {&state->ioThread, &state->readThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

const std::string& Room::url() const { return state->url; }
const std::string& Room::ttwid() const { return state->ttwid; }
const std::string& Room::internalId() const { return state->internalId; }
const std::string& Room::userUniqueId() const { return state->userUniqueId; }
bool Room::running() const { return state->running.load(); }

bool Room::waitForThreadsToEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state->threads->mutex);
  return state->threads->changed.wait_for(lock, timeout, [this] { return state->threads->live == 0; });
}

Status Room::connect() {
  State& s = *state;
  try {
    if (!moveTo(s, RoomPhase::Created, RoomPhase::Connecting)) {
      std::lock_guard lock(s.phaseMutex);
      if (s.phase == RoomPhase::Stopped) return connectCancelled();
      return Error{"room: already connected"};
    }
    log::console("r.RoomId " + s.internalId);
    step(s, ConnectStep::Opening);
    Result<PushConnection::Opened> opened = isCurrent(s) ? openCurrent(s) : openLegacy(s);
    // Signed (or failed): the site's page has done its part for this attempt.
    s.site->release();
    if (!opened) {
      // Still Connecting: back to Created, a later Connect may try again. Stopped meanwhile: the
      // opening's words stand, but the stop ended it.
      Error failed = opened.error();
      if (!moveTo(s, RoomPhase::Connecting, RoomPhase::Created)) failed.kind = ErrorKind::Cancelled;
      return failed;
    }
    log::line(std::to_string(opened.value().status));
    std::shared_ptr<PushConnection> connection = std::move(opened.value().connection);
    step(s, ConnectStep::Opened);
    // A stop of the Connect itself (the token given to create) that came while opening.
    if (s.stopConnecting.stop_requested()) {
      std::shared_ptr<PushConnection> ignored;
      stopRoom(s, ignored);
      (void)connection->close();
      return connectCancelled();
    }

    // From here to the Connected report nothing else is reported: a drop waits for Connected, a
    // disconnect that stops the room meanwhile reports nothing.
    std::lock_guard reporting(s.reportMutex);
    if (!moveTo(s, RoomPhase::Connecting, RoomPhase::Running, &connection)) {
      (void)connection->close();
      return connectCancelled();
    }
    step(s, ConnectStep::Running);

    std::shared_ptr<Room> self = shared_from_this();
    std::shared_ptr<ThreadCount> count = s.threads;
    {
      std::lock_guard lock(count->mutex);
      count->live += 2;
    }
    // Both threads see the room as it is when they run: a room stopped before they start ends
    // them at their first check.
    try {
      s.ioThread = std::thread([self, count]() mutable {
        State& room = *self->state;
        room.connection->runIo(room.running, room.settings.heartbeatPeriod,
                               isCurrent(room) ? protobuf::buildCurrentHeartbeat() : protobuf::buildHeartbeat(),
                               PushConnection::Watchdog{room.settings.silenceLimit, room.settings.clock});
        self.reset();
        noteThreadEnded(*count);
      });
    } catch (const std::system_error& e) {
      noteThreadEnded(*count);
      noteThreadEnded(*count);
      std::shared_ptr<PushConnection> held;
      stopRoom(s, held);
      connection->abandon();
      (void)connection->close();
      return Error{std::string("room: cannot start the I/O thread: ") + e.what()};
    }
    try {
      s.readThread = std::thread([self, count]() mutable {
        State& room = *self->state;
        try {
          read(room);
        } catch (const std::exception& e) {
          log::line(std::string("read task: ") + e.what());
          reportState(room, RoomState::Lost, std::string("read task: ") + e.what());
        } catch (...) {
          log::line("read task: unknown failure");
          reportState(room, RoomState::Lost, "read task: unknown failure");
        }
        room.connection->readerGone();
        self.reset();
        noteThreadEnded(*count);
      });
    } catch (const std::system_error& e) {
      noteThreadEnded(*count);
      std::shared_ptr<PushConnection> held;
      stopRoom(s, held);
      (void)connection->close();
      connection->readerGone();
      return Error{std::string("room: cannot start the read thread: ") + e.what()};
    }
    step(s, ConnectStep::ThreadsStarted);

    if (!reportState(s, RoomState::Connected, {})) return connectCancelled();
    return {};
  } catch (const std::exception& e) {
    return Error{std::string("room: ") + e.what()};
  }
}

void Room::retire() {
  State& s = *state;
  try {
    std::shared_ptr<PushConnection> connection;
    if (stopRoom(s, connection) && connection) (void)connection->close();
  } catch (const std::exception& e) {
    log::line(std::string("room: ") + e.what());
  }
}

Status Room::disconnect() {
  State& s = *state;
  try {
    std::shared_ptr<PushConnection> connection;
    if (!stopRoom(s, connection) || !connection) return {};
    Status closed = connection->close();
    reportState(s, RoomState::Disconnected, closed ? std::string() : closed.error().message);
    return closed;
  } catch (const std::exception& e) {
    return Error{std::string("room: ") + e.what()};
  }
}

}  // namespace ovantra::room
