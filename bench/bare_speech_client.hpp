#pragma once
// What the speech benchmarks share: a minimal read-aloud client for their reference times (one
// synthesis turn on a new connection, as cheaply as the protocol allows; throws on any failure),
// the benchmark that times it, the median counter, and a scratch working folder.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "fake_speech.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/speech_protocol.hpp"
#include "tts/ssml.hpp"
#include "tts/tts.hpp"

namespace ovantra::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The least one turn on a new connection has to do: TCP (no Nagle delay), TLS with a context
// made once, the upgrade, the two messages, the audio up to turn.end, the close.
class BareSpeechClient {
 public:
  explicit BareSpeechClient(const ovantra::testing::FakeSpeechService& fake) : tls(asio::ssl::context::tls_client) {
    tls.set_default_verify_paths();
    tls.load_verify_file(fake.caFile());
    tls.set_verify_mode(asio::ssl::verify_peer);
    endpoint = {asio::ip::make_address("127.0.0.1"), fake.port()};
  }

  bool turn(const std::string& document) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::get_lowest_layer(ws).connect(endpoint);
    socket.set_option(asio::ip::tcp::no_delay(true));
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    const std::string token = ovantra::kSpeechClientToken;
    const std::string target = std::string(ovantra::tts::kSpeechPath) + "?TrustedClientToken=" + token +
                               "&ConnectionId=" + ovantra::tts::randomUuidHex() +
                               "&Sec-MS-GEC=" + ovantra::tts::secMsGecV2(ovantra::tts::correctedUnixNow(), token) +
                               "&Sec-MS-GEC-Version=" + ovantra::tts::kSecMsGecVersion;
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::pragma, "no-cache");
      request.set(beast::http::field::cache_control, "no-cache");
      request.set(beast::http::field::origin, ovantra::tts::kSpeechOrigin);
      request.set(beast::http::field::user_agent, ovantra::tts::kSpeechUserAgent);
      request.set(beast::http::field::accept_encoding, "gzip, deflate, br, zstd");
      request.set(beast::http::field::accept_language, "en-US,en;q=0.9");
    }));
    ws.handshake("127.0.0.1:" + std::to_string(endpoint.port()), target);
    ws.text(true);
    ws.write(asio::buffer(ovantra::tts::speechConfigMessage(ovantra::tts::kOutputFormat, std::time(nullptr))));
    ws.write(asio::buffer(ovantra::tts::ssmlMessage(ovantra::tts::randomUuidHex(), document, std::time(nullptr))));
    size_t audioBytes = 0;
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (ws.got_text() && ovantra::tts::parseTextMessage(data).path() == "turn.end") break;
      if (!ws.got_text()) audioBytes += data.size();
      buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
    return audioBytes > 0;
  }

 private:
  asio::io_context io;
  asio::ssl::context tls;
  asio::ip::tcp::endpoint endpoint;
};

// The median of the turns' times, shown as the counter `p50_ms`.
inline void reportMedian(benchmark::State& state, std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000;
}

// Times one bare turn per iteration against `fake` (wall time, set by hand).
inline void runBareTurns(benchmark::State& state, const ovantra::testing::FakeSpeechService& fake,
                         const std::string& text, const std::string& voice) {
  BareSpeechClient client(fake);
  const std::string document = ovantra::tts::ssmlDocument(text, voice);
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool gotAudio = false;
    try {
      gotAudio = client.turn(document);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
    if (!gotAudio) state.SkipWithError("no audio");
  }
  reportMedian(state, seconds);
}

// The program writes a.mp3 into its working folder: a benchmark works in a temporary folder of
// its own, removed at exit. Once per process.
inline void enterScratchFolder() {
  static const bool entered = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "speech-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::filesystem::current_path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::current_path(), ignored);
    });
    return true;
  }();
  (void)entered;
}

}  // namespace ovantra::bench
