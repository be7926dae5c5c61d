#include "connect_proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace ovantra::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One client's connection: its CONNECT request, then the tunnel to the upstream. Each pending
// operation holds it, so it lives as long as either side has something to do; everything runs on
// the proxy's one thread.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, const ConnectProxyOptions& options, std::mutex& mutex, std::vector<std::string>& lines)
      : client(std::move(client)),
        upstream(this->client.get_executor()),
        resolver(this->client.get_executor()),
        deadline(this->client.get_executor()),
        options(options),
        mutex(mutex),
        lines(lines) {}

  void start() {
    // A request that has not ended within this long is answered as it stands.
    deadline.expires_after(std::chrono::seconds(10));
    deadline.async_wait([self = shared_from_this()](const error_code& error) {
      if (!error) self->client.cancel();
    });
    readRequest();
  }

 private:
  void readRequest() {
    client.async_read_some(asio::buffer(fromClient), [self = shared_from_this()](const error_code& error, size_t n) {
      if (!error) self->request.append(self->fromClient.data(), n);
      if (!error && self->request.find("\r\n\r\n") == std::string::npos) {
        self->readRequest();
        return;
      }
      self->deadline.cancel();
      self->answer();
    });
  }

  void answer() {
    std::string firstLine = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mutex);
      lines.push_back(firstLine);
    }
    // "CONNECT host:port HTTP/1.1"
    std::string authority = firstLine.size() > 8 ? firstLine.substr(8, firstLine.find(' ', 8) - 8) : "";
    if (!options.upstream.empty()) authority = options.upstream;
    size_t colon = authority.rfind(':');
    if (options.refuseWithStatus != 0 || colon == std::string::npos || firstLine.rfind("CONNECT ", 0) != 0) {
      refuse();
      return;
    }
    resolver.async_resolve(tcp::v4(), authority.substr(0, colon), authority.substr(colon + 1),
                           [self = shared_from_this()](const error_code& error, tcp::resolver::results_type found) {
                             if (error || found.empty()) {
                               self->refuse();
                               return;
                             }
                             asio::async_connect(self->upstream, found,
                                                 [self](const error_code& error, const tcp::endpoint&) {
                                                   if (error) {
                                                     self->refuse();
                                                     return;
                                                   }
                                                   self->established();
                                                 });
                           });
  }

  void refuse() {
    int status = options.refuseWithStatus ? options.refuseWithStatus : 502;
    reply = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n";
    asio::async_write(client, asio::buffer(reply), [self = shared_from_this()](const error_code&, size_t) {
      self->closeBoth();
    });
  }

  void established() {
    reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::async_write(client, asio::buffer(reply), [self = shared_from_this()](const error_code& error, size_t) {
      if (error) {
        self->closeBoth();
        return;
      }
      self->pump(self->client, self->upstream, self->fromClient);
      self->pump(self->upstream, self->client, self->fromUpstream);
    });
  }

  // Copies what `from` sends to `to` until either side ends; then both are closed.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16 * 1024>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](const error_code& error,
                                                                                               size_t n) {
      if (error) {
        self->closeBoth();
        return;
      }
      asio::async_write(to, asio::buffer(buffer.data(), n), [self, &from, &to, &buffer](const error_code& error, size_t) {
        if (error) {
          self->closeBoth();
          return;
        }
        self->pump(from, to, buffer);
      });
    });
  }

  void closeBoth() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }

  tcp::socket client;
  tcp::socket upstream;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  const ConnectProxyOptions& options;
  std::mutex& mutex;
  std::vector<std::string>& lines;
  std::string request;
  std::string reply;
  std::array<char, 16 * 1024> fromClient{};
  std::array<char, 16 * 1024> fromUpstream{};
};

}  // namespace

struct ConnectProxy::Impl {
  explicit Impl(ConnectProxyOptions options) : options(std::move(options)) {}

  void accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket client) {
      if (error == asio::error::operation_aborted) return;
      if (!error) std::make_shared<Tunnel>(std::move(client), options, mutex, lines)->start();
      accept();
    });
  }

  ConnectProxyOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> lines;
};

ConnectProxy::ConnectProxy(ConnectProxyOptions proxyOptions) : impl(std::make_unique<Impl>(std::move(proxyOptions))) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen(16);
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  impl->thread = std::thread([this] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping the loop and then destroying it drops every pending operation, and with them the
  // tunnels they hold: each client and upstream connection is closed.
  impl->io.stop();
  impl->thread.join();
}

unsigned short ConnectProxy::port() const { return impl->port; }

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(impl->port); }

std::vector<std::string> ConnectProxy::requestLines() {
  std::lock_guard lock(impl->mutex);
  return impl->lines;
}

namespace {
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
}

ProxyEnvironment::ProxyEnvironment() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetEnvironmentVariable(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved) {
    if (value) {
      setEnvironmentVariable(name.c_str(), *value);
    } else {
      unsetEnvironmentVariable(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const char* name, const std::string& value) { setEnvironmentVariable(name, value); }

}  // namespace ovantra::testing
