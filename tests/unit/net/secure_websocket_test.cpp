// Opening a secure WebSocket against loopback servers: directly and through a CONNECT proxy,
// what TLS verifies, the time limit, and how each kind of failure is reported.

#include "net/secure_websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <string>

#include "connect_proxy.hpp"
#include "fake_live.hpp"
#include "fake_speech.hpp"
#include "test_support.hpp"

namespace ovantra::net {
namespace {

using namespace std::chrono_literals;
using ovantra::testing::ConnectProxy;
using ovantra::testing::ConnectProxyOptions;
using ovantra::testing::FakeLive;
using ovantra::testing::FakeSpeechService;
using tcp = boost::asio::ip::tcp;

// An environment holding only these variables.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  // The map moves into the closure, so the lookup owns its variables and stays usable after this
  // function has returned.
  return [variables = std::move(variables)](const char* name) {
    auto found = variables.find(name);
    // An unknown name reads as an empty string, so a test's lookup never falls through to the
    // variables of the machine it runs on.
    return found == variables.end() ? std::string() : found->second;
  };
}

// EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
// returning void. A text that does not parse marks the test as failed and yields a default
// SecureUrl, so value() is not called on an error.
SecureUrl urlOf(const std::string& text) {
  Result<SecureUrl> url = parseSecureUrl(text);
  EXPECT_TRUE(url) << text;
  return url ? url.value() : SecureUrl{};
}

// The host goes into the URL exactly as the fake gives it, which lets the tests compare the same
// text with the Host header and the CONNECT line.
std::string pushUrl(const FakeLive& fake) {
  return "wss://" + fake.pushHost() + ovantra::testing::kPushPath + "?room=1";
}

// A listener that accepts TCP connections (into the kernel's backlog) and never says a word.
struct SilentListener {
  // Declared before the acceptor, which is built from it and has to be destroyed first.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. This constructor also binds and listens, so a
  // client's connect succeeds although nothing here calls accept; the client then waits for bytes
  // that do not come.
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  // Asks the open socket, so it has to be called before the acceptor is closed.
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

// gtest builds a new fixture for each test, so the handshakes and frames counted on the fake
// belong to that test alone.
class SecureWebSocketTest : public ::testing::Test {
 protected:
  // The empty environment keeps a proxy set on the developer's machine from diverting the
  // connection. Tests about proxies replace it after calling this.
  SecureWebSocketOptions options() {
    SecureWebSocketOptions o;
    o.extraCaFile = fake.caFile();
    o.environment = environmentOf({});
    return o;
  }

  // The returned stream runs on the fixture's io. Openings are locals of the test body, so they
  // are gone before io is destroyed.
  SecureWebSocketOpening open(const std::string& url, const SecureWebSocketOptions& o) {
    return connectSecureWebSocket(io, urlOf(url), o);
  }

  // Members are destroyed in reverse order, so the fake server outlives the client's io_context.
  FakeLive fake;
  boost::asio::io_context io;
};

TEST_F(SecureWebSocketTest, OpensDirectlyWithoutNagleAndLeavesTheStreamUsable) {
  SecureWebSocketOptions o = options();
  o.decorate = [](boost::beast::websocket::request_type& request) {
    request.set("User-Agent", "test-agent");
    request.set("Cookie", "a=b");
  };
  SecureWebSocketOpening opening = open(pushUrl(fake), o);
  // gtest evaluates the streamed message only when the check fails, so failure is not dereferenced
  // after a successful opening.
  ASSERT_TRUE(opening) << opening.failure->describe();
  EXPECT_EQ(opening.connection.status, 101u);
  ASSERT_TRUE(opening.connection.tls);
  SecureWebSocket& ws = *opening.connection.stream;
  tcp::no_delay noDelay;
  // Two steps down, from the WebSocket through TLS to the TCP stream that owns the socket. A fresh
  // no_delay holds false, so true can only have come from the socket.
  ws.next_layer().next_layer().socket().get_option(noDelay);
  EXPECT_TRUE(noDelay.value());

  auto handshakes = fake.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, std::string(ovantra::testing::kPushPath) + "?room=1");
  EXPECT_EQ(handshakes[0].header("User-Agent"), "test-agent");
  EXPECT_EQ(handshakes[0].header("Cookie"), "a=b");
  EXPECT_EQ(handshakes[0].header("Host"), fake.pushHost());

  // The io_context is ready for the caller's own run, and the stream has no time limit left.
  boost::system::error_code ec = boost::asio::error::would_block;
  ws.binary(true);
  ws.async_write(boost::asio::buffer(std::string("frame")),
                 [&](const boost::system::error_code& e, size_t) { ec = e; });
  // A context left in the stopped state would return from run() at once without calling the
  // handler.
  io.run();
  // ec began as would_block, so this also fails when the handler never ran.
  EXPECT_FALSE(ec) << ec.message();
  // The write completes once the bytes are handed over locally, perhaps before the fake has read
  // them, hence the wait.
  ASSERT_TRUE(fake.waitUntil([&] { return !fake.receivedFrames().empty(); }));
  EXPECT_EQ(fake.receivedFrames()[0].data, "frame");
}

TEST_F(SecureWebSocketTest, TargetCanReplaceTheUrlsOwn) {
  SecureWebSocketOptions o = options();
  o.target = "/webcast/im/push/v2/?token=x%20y";
  ASSERT_TRUE(open(pushUrl(fake), o));
  ASSERT_EQ(fake.handshakes().size(), 1u);
  // Compared as raw text: the %20 must arrive neither decoded nor encoded a second time.
  EXPECT_EQ(fake.handshakes()[0].target, o.target);
}

TEST_F(SecureWebSocketTest, ProxyFromTheEnvironmentCarriesTheConnection) {
  ConnectProxy proxy;
  SecureWebSocketOptions o = options();
  o.environment = environmentOf({{"https_proxy", proxy.address()}});
  SecureWebSocketOpening opening = open(pushUrl(fake), o);
  ASSERT_TRUE(opening) << opening.failure->describe();
  // One CONNECT only, and it names the final host rather than the proxy.
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + fake.pushHost() + " HTTP/1.1"});
  EXPECT_EQ(fake.handshakes().size(), 1u);
  tcp::no_delay noDelay;
  // The socket checked here leads to the proxy, so the option must be set on that route as well.
  boost::beast::get_lowest_layer(*opening.connection.stream).socket().get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
}

TEST_F(SecureWebSocketTest, NoProxyListGoesDirect) {
  ConnectProxy proxy;
  SecureWebSocketOptions o = options();
  // The proxy is set in upper case here, in lower case in the test before. The list has a space
  // after its comma.
  o.environment = environmentOf({{"HTTPS_PROXY", proxy.address()}, {"no_proxy", "localhost, 127.0.0.1"}});
  SecureWebSocketOpening opening = open(pushUrl(fake), o);
  ASSERT_TRUE(opening) << opening.failure->describe();
  // The proxy was running and configured, so an empty log shows that it was bypassed and not
  // merely unreachable.
  EXPECT_TRUE(proxy.requestLines().empty());
  EXPECT_EQ(fake.handshakes().size(), 1u);
}

TEST_F(SecureWebSocketTest, ProxyRefusalsNameTheProxyAndItsStatus) {
  for (int status : {403, 407, 502}) {
    ConnectProxy proxy(status);
    SecureWebSocketOptions o = options();
    o.environment = environmentOf({{"https_proxy", proxy.address()}});
    SecureWebSocketOpening opening = open(pushUrl(fake), o);
    ASSERT_FALSE(opening) << status;
    const OpenFailure& failure = *opening.failure;
    EXPECT_EQ(failure.step, OpenStep::Tunnel);
    EXPECT_EQ(failure.status, static_cast<unsigned>(status));
    EXPECT_FALSE(failure.timedOut);
    // The message names the proxy, not the host behind it, so a refusal here cannot be mistaken
    // for one by the server.
    EXPECT_EQ(failure.describe(), "proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT refused (status " +
                                      std::to_string(status) + ")");
  }
  // After three refusals the server has still seen nothing: a refused tunnel does not fall back to
  // a direct connection.
  EXPECT_TRUE(fake.handshakes().empty());
}

// The certificate must chain to a trusted CA and name the host asked for, also when the
// connection goes through a tunnel to a host that only the proxy can resolve.
struct TlsRefusal {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  bool trustTheFake;
  bool viaProxyUnderAnotherName;
};

class TlsRefuses : public SecureWebSocketTest, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(TlsRefuses, WithCertificateVerifyFailed) {
  // The proxy is given the fake's address, so a CONNECT for a name that does not resolve still
  // ends at the fake.
  ConnectProxy proxy(ConnectProxyOptions{0, fake.pushHost()});
  SecureWebSocketOptions o = options();
  // A CA file that loads but did not issue the fake's certificate. One that could not be loaded
  // would fail earlier, at OpenStep::Setup.
  if (!GetParam().trustTheFake) o.extraCaFile = ovantra::testing::makeTestCertificate().certFile;
  std::string host = fake.pushHost();
  if (GetParam().viaProxyUnderAnotherName) {
    o.environment = environmentOf({{"https_proxy", proxy.address()}});
    host = "push.example.test:" + std::to_string(fake.port());
  }
  SecureWebSocketOpening opening = open("wss://" + host + "/webcast/im/push/v2/", o);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.failure->step, OpenStep::Tls);
  // Even through a tunnel, a TLS failure names the host asked for, since that is the peer whose
  // certificate was checked.
  EXPECT_EQ(opening.failure->where, host);
  EXPECT_NE(opening.failure->reason.find("certificate verify failed"), std::string::npos) << opening.failure->reason;
  if (GetParam().viaProxyUnderAnotherName) {
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + host + " HTTP/1.1"});
  }
  // Verification fails before the upgrade request is sent, so its target and headers do not reach
  // an unverified server.
  EXPECT_TRUE(fake.handshakes().empty());
}

// Each case leaves one reason to refuse: the first has the right host but the wrong CA, the second
// the right CA but another host name.
INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefuses,
                         ::testing::Values(TlsRefusal{"UntrustedIssuer", false, false},
                                           TlsRefusal{"OtherHostName", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The TLS server name extension carries DNS names only, so a literal address must not be sent in
// it.
TEST(SecureWebSocket, ServerNameGoesOutForNamesButNotForAddresses) {
  FakeSpeechService speech;
  boost::asio::io_context io;
  SecureWebSocketOptions o;
  o.extraCaFile = speech.caFile();
  o.environment = environmentOf({});
  const std::string port = std::to_string(speech.port());
  // The fake speech service refuses the bare upgrade; TLS is done by then.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SecureWebSocketOpening opening =
        connectSecureWebSocket(io, urlOf("wss://" + std::string(host) + ":" + port + "/x"), o);
    ASSERT_FALSE(opening);
    // Getting as far as the upgrade shows that the certificate was accepted for the name and for
    // the address.
    EXPECT_EQ(opening.failure->step, OpenStep::Upgrade) << opening.failure->describe();
  }
  EXPECT_EQ(speech.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(SecureWebSocketTest, RefusedUpgradeCarriesTheAnswer) {
  // Must be set before opening, as the fake answers during open().
  fake.setHandshakeStatus(403);
  SecureWebSocketOpening opening = open(pushUrl(fake), options());
  ASSERT_FALSE(opening);
  const OpenFailure& failure = *opening.failure;
  // A 403 from the server is told from a proxy's 403 by the step: Upgrade here, Tunnel there.
  EXPECT_EQ(failure.step, OpenStep::Upgrade);
  EXPECT_EQ(failure.status, 403u);
  EXPECT_EQ(failure.statusText, "Forbidden");
  EXPECT_EQ(failure.describe(), "WebSocket handshake with " + fake.pushHost() + " refused: HTTP 403 Forbidden");
}

TEST(SecureWebSocket, OneTimeLimitCoversTheTunnelAndTls) {
  SilentListener silent;
  boost::asio::io_context io;
  SecureWebSocketOptions o;
  o.timeLimit = 300ms;
  // A server that never answers the TLS hello.
  o.environment = environmentOf({});
  // No CA file is needed: the handshake stalls before any certificate arrives.
  SecureWebSocketOpening opening = connectSecureWebSocket(io, urlOf("wss://127.0.0.1:" + silent.port() + "/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_TRUE(opening.failure->timedOut);
  EXPECT_EQ(opening.failure->describe(), "TLS handshake with 127.0.0.1:" + silent.port() + ": timed out after 300 ms");
  // A proxy that never answers CONNECT.
  o.environment = environmentOf({{"https_proxy", "127.0.0.1:" + silent.port()}});
  // The same silent listener now plays the proxy. Its port accepts this connection too, so the
  // wait is for the CONNECT answer.
  opening = connectSecureWebSocket(io, urlOf("wss://push.example.test/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_TRUE(opening.failure->timedOut);
  EXPECT_EQ(opening.failure->describe(), "proxy 127.0.0.1:" + silent.port() + ": timed out after 300 ms");
}

TEST(SecureWebSocket, SetupAndDialFailures) {
  boost::asio::io_context io;
  SecureWebSocketOptions o;
  o.environment = environmentOf({});
  o.extraCaFile = "no-such-folder/ca.pem";
  // Nothing is dialled at this address: the CA file is loaded first, and its failure ends the
  // opening.
  SecureWebSocketOpening opening = connectSecureWebSocket(io, urlOf("wss://127.0.0.1:1/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.failure->step, OpenStep::Setup);
  // rfind with position 0 tests for a prefix. The system's own reason follows it and may differ
  // between platforms.
  EXPECT_EQ(opening.failure->describe().rfind("TLS setup failed: cannot load CA file no-such-folder/ca.pem: ", 0), 0u)
      << opening.failure->describe();

  // Without this the CA file would fail again and hide the proxy error.
  o.extraCaFile.clear();
  o.environment = environmentOf({{"https_proxy", "socks5://127.0.0.1:1080"}});
  opening = connectSecureWebSocket(io, urlOf("wss://127.0.0.1:1/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.failure->step, OpenStep::Setup);
  EXPECT_EQ(opening.failure->describe(), "proxy: unsupported proxy scheme socks5");

  // The proxy's address is what gets resolved and dialled.
  o.environment = environmentOf({{"https_proxy", "http://no-such-proxy.invalid:3128"}});
  // The target is a literal address and the .invalid domain never resolves, so a failure at
  // Resolve can only concern the proxy's name.
  opening = connectSecureWebSocket(io, urlOf("wss://127.0.0.1:1/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.failure->step, OpenStep::Resolve);
  EXPECT_EQ(opening.failure->where, "no-such-proxy.invalid");

  SilentListener closed;
  // Read while the acceptor is open, because local_endpoint() throws on a closed one.
  const std::string port = closed.port();
  // With the listener gone, the port is one that was just free, and connecting to it is refused at
  // once instead of timing out.
  closed.acceptor.close();
  o.environment = environmentOf({});
  opening = connectSecureWebSocket(io, urlOf("wss://127.0.0.1:" + port + "/x"), o);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.failure->describe(), "connect 127.0.0.1:" + port + ": Connection refused");
}

}  // namespace
}  // namespace ovantra::net
