#include "net/proxy.hpp"

#include <openssl/evp.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace ovantra::net {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

Result<HttpProxy> parseProxyAddress(std::string_view address) {
  std::string_view rest = trim(address);
  size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme = lowerCase(rest.substr(0, schemeEnd));
    if (scheme != "http") return Error{"proxy: unsupported proxy scheme " + scheme};
    rest.remove_prefix(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  HttpProxy proxy;
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    size_t colon = userInfo.find(':');
    std::string user = percentDecode(userInfo.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : percentDecode(userInfo.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
    rest.remove_prefix(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error{"proxy: bad proxy address " + std::string(address)};
    proxy.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') proxy.port = std::string(rest.substr(1));
  } else {
    size_t colon = rest.rfind(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) proxy.port = std::string(rest.substr(colon + 1));
  }
  if (proxy.port.empty()) proxy.port = "1080";
  if (proxy.host.empty()) return Error{"proxy: bad proxy address " + std::string(address)};
  for (char c : proxy.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error{"proxy: bad proxy port in " + std::string(address)};
  }
  return proxy;
}

struct TunnelState {
  std::string request;
  boost::asio::streambuf answer{16 * 1024};
  TunnelDone done;
};

Status statusOfAnswer(boost::asio::streambuf& answer) {
  std::string text(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_end(answer.data()));
  std::string_view statusLine = std::string_view(text).substr(0, text.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  size_t space = statusLine.find(' ');
  if (statusLine.substr(0, 5) != "HTTP/" || space == std::string_view::npos || statusLine.size() < space + 4) {
    return Error{"malformed answer to CONNECT"};
  }
  std::string_view code = statusLine.substr(space + 1, 3);
  for (char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error{"malformed answer to CONNECT"};
  }
  int status = std::stoi(std::string(code));
  if (status < 200 || status > 299) {
    return Error{"CONNECT refused (status " + std::to_string(status) + ")", status};
  }
  return {};
}

}  // namespace

std::string processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool bypassesProxy(std::string_view list, std::string_view host, std::string_view port) {
  std::string lowerHost = lowerCase(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lowerCase(trim(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    size_t colon = entry.rfind(':');
    // "host:port", but not a bare IPv6 address such as "::1".
    if (colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entryPort.empty() && entryPort != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (lowerHost == entry) return true;
    if (lowerHost.size() > entry.size() && lowerHost.ends_with(entry) &&
        lowerHost[lowerHost.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<HttpProxy>> proxyFor(std::string_view host, std::string_view port,
                                          const EnvironmentLookup& lookup) {
  std::string address = lookup("https_proxy");
  if (address.empty()) address = lookup("HTTPS_PROXY");
  if (trim(address).empty()) return std::optional<HttpProxy>{};
  std::string noProxy = lookup("no_proxy");
  if (noProxy.empty()) noProxy = lookup("NO_PROXY");
  if (bypassesProxy(noProxy, host, port)) return std::optional<HttpProxy>{};
  Result<HttpProxy> proxy = parseProxyAddress(address);
  if (!proxy) return proxy.error();
  return std::optional<HttpProxy>(std::move(proxy).value());
}

std::string connectRequest(const HttpProxy& proxy, std::string_view host, std::string_view port) {
  std::string authority = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  authority += ":" + std::string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  return request;
}

void asyncConnectTunnel(boost::beast::tcp_stream& stream, const HttpProxy& proxy, std::string host, std::string port,
                        TunnelDone done) {
  auto state = std::make_shared<TunnelState>();
  state->request = connectRequest(proxy, host, port);
  state->done = std::move(done);
  boost::asio::async_write(stream, boost::asio::buffer(state->request),
                           [&stream, state](const boost::system::error_code& ec, size_t) {
                             if (ec) return state->done(ec, {});
                             boost::asio::async_read_until(stream, state->answer, "\r\n\r\n",
                                                           [state](const boost::system::error_code& readError, size_t) {
                                                             if (readError) return state->done(readError, {});
                                                             state->done({}, statusOfAnswer(state->answer));
                                                           });
                           });
}

}  // namespace ovantra::net
