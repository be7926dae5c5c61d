#pragma once
// A loopback stand-in for the live site: one HTTPS + WSS server on 127.0.0.1 (certificate made
// at test time) serving room pages and the push endpoint "/webcast/im/push/v2/". It records what
// clients send (page requests, the push handshake, every frame) and pushes what a test scripts.
// The server runs on its own thread from construction to destruction; the destructor stops it
// and joins the thread. Every method is safe from any thread except the server's own.
//
// Room pages: a path set with setPage() answers as configured; otherwise any path "/<digits>"
// answers 200 with a page whose script holds `roomId\":\"<internal id>\"` and sets the cookie
// `ttwid=<ttwid>`; anything else is 404.
//
// Test-control HTTP API on the same server (for programs that drive the stand-alone fake-live):
//   POST /_fake/push   body: JSON object {"method": "...", ...fields}; pushes one frame holding
//                      one Message with that method to every connected push client and answers
//                      200 with the number of clients as its body (a bare JSON number).
//                      Fields by method (all optional; without nickName and userId no user):
//                        WebcastChatMessage:   nickName, userId, content
//                        WebcastGiftMessage:   nickName, userId, giftName, giftId, comboCount,
//                                              groupId, repeatEnd (bool or number)
//                        WebcastLikeMessage:   nickName, userId, count, total
//                        WebcastMemberMessage: nickName, userId
//                        any other method:     no payload
//                      Frame fields, any method: needAck (bool), logId (number), internalExt.
//                      A body that is not a JSON object with a string "method": 400.
//   GET  /_fake/state  200 with {"pushClients":N,"handshakes":[{"target":"...","headers":{...}}],
//                      "pageRequests":N}; handshakes in arrival order, header names as sent.
//   POST /_fake/scan   completes every sign-in page waiting for its scan (see below); 200 with
//                      how many.
//   POST /_fake/expire the site expires the session: the cookie a viewer holds signs nobody in,
//                      and the next page that viewer loads clears it (Max-Age=0).
//   POST /_fake/verify completes the verification a room page waits for (see below).
//   POST /_fake/require-verification  room pages ask for a verification again from now on.
//   POST /_fake/close  body {"mode":"tcp"} (default: TCP close, no close frame) or
//                      {"mode":"close-frame"} or {"mode":"mid-frame"} (half a frame, then TCP
//                      close): closes every push connection; 200 with the count.
//
// Signing in, as a QR sign-in page does it: GET /login is a page with a ticket that polls
// GET /passport/qrcode/check?token=<ticket> ({"status":"new"}) until the ticket is scanned
// (/_fake/scan, or scan()); that answer ({"status":"confirmed"}) sets the sessionid cookie
// (HttpOnly, Secure) and the page goes to "/". Every page the fake serves to a request that carries
// the valid cookie shows the account's name: <span data-e2e="account-name">NAME</span>.
//
// Verification: while one is pending (verificationFirst, requireVerification()), room pages answer
// the verification page, with a button "完成验证" (a POST /captcha/verify) and a poll of
// GET /captcha/state; once it is completed there or through /_fake/verify, the page loads again and
// is the room page.
//
// Stand-alone: fake-live [--port N] [--internal-id ID] [--wire legacy|current] [--page-uid ID] [--ping-ms N]
// [--gifts-need-session] [--account-name NAME] [--verify-first] [--cert PEM --key PEM] prints
// "url https://127.0.0.1:PORT" and "ca <PEM file to trust>" as its first two lines and serves
// until SIGINT or SIGTERM.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovantra::testing {

inline constexpr const char* kPushPath = "/webcast/im/push/v2/";

// ---- Frames the fake pushes ------------------------------------------------------------------

struct PushMessage {
  std::string method;
  std::string payload;  // the encoded event record
  uint64_t msgId = 0;   // the envelope's; 0 leaves it out
};

// Encoded event records. std::nullopt leaves the nested record out entirely.
std::string chatPayload(std::optional<std::string> nickName, const std::string& content);
std::string giftPayload(std::optional<std::string> nickName, std::optional<std::string> giftName,
                        uint64_t comboCount);
std::string likePayload(std::optional<std::string> nickName, uint64_t count, uint64_t total = 0);
std::string memberPayload(std::optional<std::string> nickName);

// An encoded Response.
std::string encodeResponse(const std::vector<PushMessage>& messages, bool needAck = false,
                           const std::string& internalExt = "");
// An encoded PushFrame carrying `payload` as it stands (compressed or not) and `logId`.
std::string encodeFrame(const std::string& payload, uint64_t logId = 0);
// gzip of `data` split into `members` gzip members (at least one).
std::string gzipMembers(const std::string& data, int members);
// The usual pushed frame: gzip(Response) in `members` gzip members.
std::string buildPushFrame(const std::vector<PushMessage>& messages, bool needAck = false, uint64_t logId = 0,
                           const std::string& internalExt = "", int members = 1);

// ---- The fake ---------------------------------------------------------------------------------

struct PageReply {
  int status = 200;
  std::string body;
  std::vector<std::string> setCookies;  // one Set-Cookie header each, in this order
  std::string location;                 // a Location header when not empty (for redirects)
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // The value of the first header of that name (case-insensitive); empty when absent.
  std::string header(const std::string& name) const;
};

struct ReceivedFrame {
  std::string data;
  bool binary = true;
  std::chrono::steady_clock::time_point at;
};

// TcpClose: the TCP connection is closed, no close frame. CloseFrame: a WebSocket close. MidFrame:
// the first bytes of a binary frame go out, then the TCP connection is closed.
enum class CloseMode { TcpClose, CloseFrame, MidFrame };

// Which client the fake expects. Legacy takes the 2023 requests as they come. Current serves room
// pages with the signing script, sets the visitor cookie from "/" too, and checks each push
// handshake: the query's keys in their order, the signature (expectedSignature of the stub's
// MD5), room_id, and the Cookie/User-Agent/Origin/Referer headers. A handshake that fails a
// check is refused the way the service refuses: HTTP 200 with the headers handshake-status: 415
// and handshake-msg: DEVICE_BLOCKED (the reason is kept in refusals()).
enum class FakeWire { Legacy, Current };

struct FakeLiveOptions {
  unsigned short port = 0;  // 0: the kernel picks one
  std::string internalId = "7319000000000000001";
  std::string ttwid = "1%7Cfake-visitor%7C1700000000%7C0123456789abcdef";
  // PEM files of the certificate to serve; empty: the test program's shared certificate.
  std::string certFile;
  std::string keyFile;
  FakeWire wire = FakeWire::Legacy;
  // Current: a user_unique_id the room page carries (escaped, like roomId); empty: none.
  std::string pageUserUniqueId;
  // When not zero: a WebSocket ping to every push client this often; a client that has not
  // answered with a pong `pongWait` later is dropped (TCP close).
  std::chrono::milliseconds pingEvery{0};
  std::chrono::milliseconds pongWait{2000};
  // Gifts go only to push clients signed in: whose handshake carries the fake's sessionid cookie
  // (see FakeLive::sessionId); others get every frame without its WebcastGiftMessage messages.
  bool giftsNeedSession = false;
  // The name the site's pages show a signed-in viewer.
  std::string accountName = "测试观众";
  // Room pages ask for a person's verification first.
  bool verificationFirst = false;
};

class FakeLive {
 public:
  explicit FakeLive(FakeLiveOptions options = {});
  ~FakeLive();
  FakeLive(const FakeLive&) = delete;
  FakeLive& operator=(const FakeLive&) = delete;

  unsigned short port() const;
  std::string origin() const;    // "https://127.0.0.1:PORT"
  std::string pushHost() const;  // "127.0.0.1:PORT"
  std::string caFile() const;    // the PEM file clients must trust

  // The default page of a room with this internal id.
  static std::string defaultPage(const std::string& internalId);
  // A <script> element that defines window.byted_acrawler.frontierSign the way the fake expects
  // signatures: {"X-MS-STUB": md5} -> {"X-Bogus": expectedSignature(md5)}.
  static std::string signingScript();
  // The fake's signature of a stub MD5: FNV-1a (64 bit) of its text, 16 lowercase hex digits.
  static std::string expectedSignature(const std::string& stubMd5);
  // Pages the site serves in place of a room page: the one for a room that is not live (or does
  // not exist), and the one that asks a person to verify themselves. Neither carries a room id.
  static std::string notLivePage();
  static std::string verificationPage();

  // The signed-in viewer's session cookie value: random per fake, recognisable in any text
  // ("fake-session-" and 32 hex digits). GET /_fake/session sets it (HttpOnly, Secure).
  std::string sessionId() const;

  // A scan of every sign-in page waiting for one; how many.
  size_t scan();
  // A new session value: the cookie a viewer holds no longer signs them in.
  void expireSession();
  // Room pages ask for verification (again) until it is completed.
  void requireVerification();
  void completeVerification();
  bool verificationPending() const;

  void setInternalId(const std::string& internalId);
  void setTtwid(const std::string& ttwid);
  void setPage(const std::string& path, PageReply reply);
  // 101 (default): push handshakes are accepted; otherwise answered with this status, no upgrade.
  void setHandshakeStatus(int status);
  // Silent: nothing is pushed any more and push clients are no longer read from.
  void setSilent(bool silent);
  // The next `count` push handshakes are refused the service's way (HTTP 200, handshake-status
  // `status`, handshake-msg `message`), whatever they carry.
  void refuseHandshakes(int count, int status = 415, const std::string& message = "DEVICE_BLOCKED");
  // Why each refused handshake was refused, in order (current wire).
  std::vector<std::string> refusals() const;
  // How many push clients were dropped for leaving a ping unanswered.
  size_t droppedForPong() const;

  std::vector<RecordedRequest> pageRequests() const;
  std::vector<RecordedRequest> handshakes() const;
  size_t pushClientCount() const;
  // Every message the push clients sent, in arrival order.
  std::vector<ReceivedFrame> receivedFrames() const;

  // Pushes one WebSocket message to every connected push client; returns how many.
  size_t push(const std::string& frame, bool binary = true);
  // Closes every push connection; returns how many.
  size_t closePushClients(CloseMode mode);

  // Waits until `condition` holds (checked at every change the fake sees, and at least every
  // 50 ms), or until `timeout` passed.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace ovantra::testing
