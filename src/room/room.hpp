#pragma once
// One live room: resolved from its web page (Room::create), connected to the push endpoint
// (connect), reporting what happens to its listener until disconnect. The room knows nothing of
// what the events become: replies, speech and the page are the listener's business.
//
// create, connect and disconnect are called from page-call threads; disconnect may race the
// room's own threads and is safe to call at any time, any number of times. A Room is always
// held by shared_ptr: its threads keep it (and its listener) alive until they end.
//
// A connected room runs two threads: an I/O thread that owns the WebSocket (reads on request,
// writes heartbeats and acknowledgements one at a time from a queue, runs the heartbeat timer)
// and the read thread, which takes one received frame at a time, acknowledges it and reports
// its messages to the listener before it asks for the next one. Both end by themselves after
// disconnect or when the service drops the connection. The free functions below are pure and
// safe from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "protobuf/events.hpp"
#include "room/recent_messages.hpp"
#include "room/session_windows.hpp"
#include "room/signer.hpp"
#include "room/site_session.hpp"
#include "base/clock.hpp"

namespace ovantra::room {

using protobuf::ChatEvent;
using protobuf::GiftEvent;
using protobuf::LikeEvent;
using protobuf::MemberEvent;

enum class RoomState {
  Connected,     // connect succeeded; reported on the connecting thread before connect returns
  Lost,          // the service dropped the connection (reason: the failure); on the read thread
  Disconnected,  // disconnect stopped a running room; on the disconnecting thread
};

// What a room reports. The event calls come from the room's read thread, one at a time and in
// the order of the pushed messages; the next frame is read only after they return.
class RoomListener {
 public:
  virtual ~RoomListener() = default;
  virtual void onChat(const ChatEvent& event) = 0;
  virtual void onGift(const GiftEvent& event) = 0;
  virtual void onLike(const LikeEvent& event) = 0;
  virtual void onMember(const MemberEvent& event) = 0;
  virtual void onStateChanged(RoomState state, std::string reason) = 0;
};

// The steps of a connect, in order, for tests that stop the room at each of them.
enum class ConnectStep {
  Opening,         // about to sign and open the push connection
  Opened,          // the connection is open, the room not yet running
  Running,         // the room runs, its threads not yet started
  ThreadsStarted,  // both threads run, Connected not yet reported
};

struct RoomSettings {
  Endpoints endpoints;
  std::chrono::milliseconds heartbeatPeriod{10000};
  // Signs push addresses under the current wire profile; empty: the address cannot be signed
  // (connect fails with a clear reason). The legacy profile never asks it. Used by the plain
  // site session only (a browser's session signs with the page it loaded).
  Signer signer;
  // How the room reaches the live site under the current wire profile (see site_session.hpp);
  // null: the plain session, with `cookieFile`. The legacy profile always takes the plain one,
  // without cookies.
  std::shared_ptr<SiteSession> site;
  // A Netscape cookies.txt file whose cookies the room's requests carry (current profile): the
  // plain session sends them, a browser's session adds them to its own; empty: none.
  std::string cookieFile;
  // A push address the streamer copied from a browser: its signature and visitor id are used as
  // they stand instead of a signer's (current profile). Empty: none.
  std::string givenPushUrl;
  // Where the visitor id is kept when the room page carries none; empty: defaultVisitorIdFile().
  std::string visitorIdFile;
  // When not zero: a connection on which nothing at all arrived (pings included) for this long
  // is closed, and the room reports Lost. Zero: a silent connection waits for ever.
  std::chrono::milliseconds silenceLimit{0};
  // The watchdog's time; null: the steady clock.
  std::shared_ptr<const Clock> clock;
  // Called on the connecting thread at each step of connect; empty: none. For tests.
  std::function<void(ConnectStep)> onConnectStep;
  // The ids of the messages handled lately (see recent_messages.hpp): a message seen again is
  // passed over, unlogged and unanswered. Null: every message is handled, repeats included.
  std::shared_ptr<RecentMessages> recentMessages;
  // When the room page asks for a verification (current profile): the session's window in which a
  // person passes it (see session_windows.hpp); null: the attempt fails with "需要验证".
  std::shared_ptr<SessionWindows> verificationWindows;
  std::chrono::milliseconds verificationWait{std::chrono::minutes(2)};
  // Shared by the attempts of one Connect: set once the window was shown, so that a reconnect
  // fails with the page's reason instead of opening another. Null: every attempt may show one.
  std::shared_ptr<std::atomic<bool>> verificationShown;
  // Called on the connecting thread as the window opens, to say that the attempt waits for a person.
  std::function<void()> onVerificationWait;
};

// What the room's status says while a verification window waits for a person.
inline constexpr const char* kVerificationWaitReason = "需要在弹出的窗口中完成验证";

// The page request's limits: opening the connection, and the whole request.
inline constexpr std::chrono::seconds kPageConnectLimit{10};
inline constexpr std::chrono::seconds kPageRequestLimit{20};
// How long a live connection may stay silent before it counts as dead.
inline constexpr std::chrono::seconds kSilenceLimit{40};

// The fixed request values of the room page and the push handshake. The three browser
// identities differ on purpose: each is what the service has seen from that request.
inline constexpr const char* kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
inline constexpr const char* kPageUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/107.0.0.0 Safari/537.36";
inline constexpr const char* kPushUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.0.0 Safari/537.36";
inline constexpr std::chrono::seconds kHandshakeLimit{45};

// The internal room id of a room page: the digits of the first `roomId\":\"<digits>\"` (the
// key as it stands inside an escaped JSON string of a script). Plain quotes do not count.
std::optional<std::string> findInternalRoomId(std::string_view body);

// The value of the first cookie named exactly "ttwid" among Set-Cookie header values; empty
// when there is none. Malformed cookies are skipped.
std::string ttwidFromSetCookies(const std::vector<std::string>& setCookieValues);

// The push address of a room under the legacy profile: wss://<pushHost>/webcast/im/push/v2/?<fixed
// query> with the internal id in its four places, `host` = liveOrigin and `signature` =
// pushSignature. (The current profile's is buildCurrentPushUrl in push_address.hpp.)
std::string buildPushUrl(const Endpoints& endpoints, const std::string& internalRoomId);

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Fetches the room page at `url` and takes its ttwid cookie and internal room id. Failures are
  // also written as a log line ("No match found" when the page holds no internal id).
  // Under the current profile it also takes the page's visitor id (else the stored one), asks the
  // site's front page for a ttwid when the room page set none, and checks a given push address
  // against the room.
  // A stop request gives the page request up at once.
  static Result<std::shared_ptr<Room>> create(const std::string& url, std::shared_ptr<RoomListener> listener,
                                              RoomSettings settings = {}, std::stop_token stop = {});

  // Opens the push connection, starts the read and heartbeat threads and reports Connected.
  // Returns the opening error, if any; a room that failed to connect may try again. A room
  // disconnected or retired before it reported Connected fails with connectCancelled(), reports
  // nothing and leaves no connection open.
  Status connect();

  // Stops the room for good: a running room closes its connection (no close frame), reports
  // Disconnected (when it had reported Connected) and returns the close result; a connect under
  // way gives up at once.
  Status disconnect();

  // Closes the connection of a room that dropped, without a report: no notice is spoken. Also
  // ends a connect under way.
  void retire();

  const std::string& url() const;
  const std::string& ttwid() const;
  const std::string& internalId() const;
  const std::string& userUniqueId() const;  // empty under the legacy profile
  bool running() const;

  // Waits until the room's threads have ended (true), or until `timeout` passed (false).
  // Returns true at once for a room whose connect never succeeded. Meant for tests.
  bool waitForThreadsToEnd(std::chrono::milliseconds timeout) const;

  // Implementation details live behind this declaration (see room.cpp).
  struct State;
  explicit Room(std::unique_ptr<State> state);
  ~Room();

 private:
  std::unique_ptr<State> state;
};

}  // namespace ovantra::room
