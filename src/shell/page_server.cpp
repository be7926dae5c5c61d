#include "shell/page_server.hpp"


#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "log/log.hpp"
#include "platform/sockets.hpp"
#include "shell/bridge.hpp"
#include "shell/event_hub.hpp"
#include "shell/file_route.hpp"
#include "shell/overlay.hpp"
#include "shell/page_files.hpp"

namespace ovantra::shell {
namespace {

constexpr const char* kTokenHeader = "X-Ovantra-Token";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "404 page not found";

// httplib's own pool has a fixed number of workers, and an event stream or a Connect that waits
// for the network holds one for its whole length. Here every connection gets a thread of its own
// instead (up to a generous limit), and all of them are joined at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit(limit == 0 ? 1 : limit) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      done = takeFinished();
      if (running < limit) {
        ++running;
        startWorker(std::move(task));
      } else {
        waiting.push_back(std::move(task));
      }
    }
    for (auto& t : done) t.join();
  }

  void shutdown() override {
    std::map<std::thread::id, std::thread> all;
    {
      std::unique_lock lock(mutex);
      allIdle.wait(lock, [&] { return running == 0; });
      all.swap(threads);
      finished.clear();
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  void startWorker(std::function<void()> task) {
    std::thread worker([this, first = std::move(task)]() mutable { work(std::move(first)); });
    auto id = worker.get_id();
    threads.emplace(id, std::move(worker));
  }

  void work(std::function<void()> task) {
    for (;;) {
      task();
      std::lock_guard lock(mutex);
      if (!waiting.empty()) {
        task = std::move(waiting.front());
        waiting.pop_front();
        continue;
      }
      finished.push_back(std::this_thread::get_id());
      --running;
      if (running == 0) allIdle.notify_all();
      return;
    }
  }

  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> done;
    for (auto id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
    return done;
  }

  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable allIdle;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
};

Result<std::string> randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"cannot make a page secret: no random bytes"};
  static const char* kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

bool sameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void sendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

}  // namespace

struct PageServer::Impl {
  app::App& app;
  PageServerOptions options;
  std::string token;
  std::optional<OverlayKey> overlay;
  int port = 0;
  std::string address;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  std::mutex stopMutex;
  bool stopped = false;
  // Keeps the App's view of "a page listens" in step with the subscriptions, in their order.
  std::mutex subscriptionMutex;
  // Opening codes handed out and not used yet.
  std::mutex codeMutex;
  std::vector<std::string> codes;

  Impl(app::App& app, PageServerOptions options) : app(app), options(options) {}

  bool hostAllowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = lowerAscii(req.get_header_value("Host"));
    std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      if (hostAllowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      sendText(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    });

    // Bodies over the limit are turned away by the server before any handler runs; say so in
    // the bridge's own terms.
    server.set_payload_max_length(kMaxCallBody);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
          if (res.status == 413) {
            sendText(res, 400, "request body too large");
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      sendText(res, 500, "internal error");
    });

    server.Post(R"(/bridge/call/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!sameToken(req.get_header_value(kTokenHeader), token)) return sendText(res, 401, "missing or wrong token");
      BridgeAnswer answer = callBound(app, req.matches[1].str(), req.body);
      res.status = answer.status;
      res.set_header("Cache-Control", "no-store");
      res.set_content(answer.body, answer.contentType);
    });

    server.Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });

    server.Get("/overlay", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      if (req.get_param_value_count("key") != 1 || !overlay->matches(req.get_param_value("key"))) {
        return sendText(res, 401, "missing or wrong key");
      }
      const PageFile* page = findPageFile(kOverlayPageFile);
      if (page == nullptr) return sendText(res, 404, kNotFound);
      res.status = 200;
      res.set_content(std::string(page->bytes), std::string(page->contentType));
    });
    server.Get("/bridge/overlay", [this](const httplib::Request& req, httplib::Response& res) {
      if (!sameToken(req.get_header_value(kTokenHeader), token)) return sendText(res, 401, "missing or wrong token");
      sendOverlay(res);
    });
    server.Post("/bridge/overlay/renew", [this](const httplib::Request& req, httplib::Response& res) {
      if (!sameToken(req.get_header_value(kTokenHeader), token)) return sendText(res, 401, "missing or wrong token");
      auto renewed = overlay->renew();
      if (!renewed) return sendText(res, 500, renewed.error().message);
      sendOverlay(res);
    });

    auto fileRoute = [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      auto bytes = readAudioFile();
      // Nothing written by the route: there is no audio to give, so say so with a status the
      // audio element understands.
      if (!bytes) return sendText(res, 404, "");
      res.status = 200;
      std::string type(audioContentType(*bytes));
      res.set_content(std::move(*bytes), type.c_str());
    };
    // A recent clip by its id; gone (404) once newer ones have taken its place.
    server.Get(R"(/audio/([0-9]{1,20}))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      std::uint64_t id = 0;
      const std::string digits = req.matches[1].str();
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      std::shared_ptr<const std::string> audio;
      if (error == std::errc() && end == digits.data() + digits.size()) audio = app.clip(id);
      if (!audio) return sendText(res, 404, kNotFound);
      res.status = 200;
      std::string type(audioContentType(*audio));
      // The clip stays alive for as long as the response is being sent.
      res.set_content_provider(
          audio->size(), type.c_str(),
          [audio](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(audio->data() + offset, length);
          });
    });

    const std::string filePattern = R"(/files/a\.mp3)";
    server.Get(filePattern, fileRoute);
    server.Post(filePattern, fileRoute);
    server.Put(filePattern, fileRoute);
    server.Patch(filePattern, fileRoute);
    server.Delete(filePattern, fileRoute);
    server.Options(filePattern, fileRoute);

    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/" && req.has_param("code")) return openWithCode(req, res);
      // The overlay page only at /overlay, where its key is checked.
      if (req.path == kOverlayPageFile) return sendText(res, 404, kNotFound);
      const PageFile* file = findPageFile(req.path);
      if (file == nullptr) return sendText(res, 404, kNotFound);
      res.status = 200;
      res.set_header("Cache-Control", "no-cache");
      // Sent as they are: the server would otherwise compress each text file anew for every
      // request (with brotli at its slowest setting, over a second of CPU for the page's
      // script), which a loopback connection gains nothing from.
      const std::string_view bytes = file->bytes;
      res.set_content_provider(bytes.size(), std::string(file->contentType).c_str(),
                               [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, length);
                               });
    });
    auto notFound = [](const httplib::Request&, httplib::Response& res) { sendText(res, 404, kNotFound); };
    server.Post(".*", notFound);
    server.Put(".*", notFound);
    server.Patch(".*", notFound);
    server.Delete(".*", notFound);
    server.Options(".*", notFound);
  }

  std::string overlayAddress() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/overlay?key=" + overlay->current();
  }

  void sendOverlay(httplib::Response& res) const {
    nlohmann::json answer = {{"url", overlayAddress()},
                             {"port", port},
                             {"preferredPort", options.preferredPort},
                             {"onPreferredPort", options.preferredPort != 0 && port == options.preferredPort}};
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.dump(), "application/json");
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    // The control page's token, or the overlay's key: both may listen.
    const bool page = req.get_param_value_count("token") == 1 && sameToken(req.get_param_value("token"), token);
    const bool overlayListens = req.get_param_value_count("key") == 1 && overlay->matches(req.get_param_value("key"));
    if (!page && !overlayListens) {
      return sendText(res, 401, "missing or wrong token");
    }
    auto subscriber = hub->subscribe();
    if (!subscriber) return sendText(res, 503, "shutting down");
    subscriptionsChanged();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    auto hubRef = hub;
    auto interval = options.keepAliveInterval;
    // A body without a length, ended by closing the connection: an event stream has no end to
    // announce, and unlike chunked encoding this is never held back by response compression.
    res.set_content_provider(
        "text/event-stream",
        [hubRef, subscriber, interval](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            // Tells the page (and tests) at once that the stream is open and subscribed.
            static constexpr std::string_view kHello = "retry: 1000\n: subscribed\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::string chunk;
          switch (hubRef->next(*subscriber, chunk, interval)) {
            case EventHub::Next::Event:
              return sink.write(chunk.data(), chunk.size());
            case EventHub::Next::Idle: {
              static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
              return sink.write(kKeepAlive.data(), kKeepAlive.size());
            }
            case EventHub::Next::End:
              sink.done();
              return true;
          }
          return false;
        },
        [this, hubRef, subscriber](bool) {
          hubRef->unsubscribe(subscriber);
          subscriptionsChanged();
        });
  }

  // A code is spent by its first use, whatever that use brings; the page then carries the token
  // in its own address, as when the window opens it.
  void openWithCode(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    if (req.get_param_value_count("code") != 1 || !spendCode(req.get_param_value("code"))) {
      return sendText(res, 403, "unknown or used code");
    }
    res.status = 303;
    res.set_header("Location", "/?token=" + token);
  }

  bool spendCode(const std::string& given) {
    std::lock_guard lock(codeMutex);
    for (auto it = codes.begin(); it != codes.end(); ++it) {
      if (sameToken(given, *it)) {
        codes.erase(it);
        return true;
      }
    }
    return false;
  }

  void subscriptionsChanged() {
    std::lock_guard lock(subscriptionMutex);
    app.setPageSubscribed(hub->subscriberCount() > 0);
  }
};

Result<std::unique_ptr<PageServer>> PageServer::create(app::App& app, PageServerOptions options) {
  auto impl = std::make_unique<Impl>(app, options);
  auto token = randomToken();
  if (!token) return token.error();
  impl->token = std::move(token).value();
  auto overlay = OverlayKey::load(options.overlayKeyFile);
  if (!overlay) return overlay.error();
  impl->overlay.emplace(std::move(overlay).value());

  std::size_t limit = options.connectionLimit;
  // httplib owns the queue it is given and deletes it when listening ends.
  impl->server.new_task_queue = [limit] { return new ConnectionThreads(limit); };  // NOLINT(cppcoreguidelines-owning-memory)
  // Idle keep-alive connections are dropped soon, so that shutdown does not wait long for them.
  impl->server.set_keep_alive_timeout(2);
  impl->routes();
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port
  // (and its connections); the page's port is ours alone.
  impl->server.set_socket_options([](socket_t sock) { platform::keepPortToItself(static_cast<std::uintptr_t>(sock)); });

  if (options.port == 0 && options.preferredPort > 0 && impl->server.bind_to_port("127.0.0.1", options.preferredPort)) {
    impl->port = options.preferredPort;
  } else if (options.port == 0) {
    if (options.preferredPort > 0) {
      log::line("page: port " + std::to_string(options.preferredPort) + " is taken; using another one");
    }
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return Error{"cannot listen on 127.0.0.1"};
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", options.port)) {
      return Error{"cannot listen on 127.0.0.1:" + std::to_string(options.port)};
    }
    impl->port = options.port;
  }
  impl->address = "http://127.0.0.1:" + std::to_string(impl->port) + "/?token=" + impl->token;
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->listenerDone = true;
  });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

PageServer::~PageServer() { stop(); }

const std::string& PageServer::address() const { return impl->address; }
int PageServer::port() const { return impl->port; }
const std::string& PageServer::token() const { return impl->token; }
std::string PageServer::overlayAddress() const { return impl->overlayAddress(); }
app::PageEventsPtr PageServer::context() const { return impl->hub; }
std::size_t PageServer::openEventStreams() const { return impl->hub->subscriberCount(); }

Result<std::string> PageServer::openingAddress() {
  auto code = randomToken();
  if (!code) return code.error();
  std::string address = "http://127.0.0.1:" + std::to_string(impl->port) + "/?code=" + code.value();
  std::lock_guard lock(impl->codeMutex);
  impl->codes.push_back(std::move(code).value());
  return address;
}

void PageServer::stop() {
  std::lock_guard lock(impl->stopMutex);
  if (impl->stopped) return;
  impl->stopped = true;
  impl->hub->close();
  // httplib's stop() does nothing until its listen loop has started; wait for that first.
  while (!impl->server.is_running() && !impl->listenerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl->server.stop();
  if (impl->listener.joinable()) impl->listener.join();
}

}  // namespace ovantra::shell
