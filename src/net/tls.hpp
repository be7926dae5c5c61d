#pragma once
// TLS and URL plumbing shared by the WebSocket clients (live push, speech).
// Every client context verifies the peer's certificate chain and host name against the system
// trust store, plus one extra CA file when one is given (tests, the headless host).
// Contexts are immutable once made and may be shared between threads: one per process and CA
// set, since each one holds the whole parsed trust store.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::net {

// A wss:// (or https://) address taken apart. `port` is "443" when the address names none;
// `target` is the path and query exactly as written ("/" when empty).
struct SecureUrl {
  std::string host;
  std::string port;
  std::string target;
  // The Host header value: host, plus ":port" when the port is not the default.
  std::string hostHeader() const;
};

// Accepts only the schemes wss and https; nothing in the address is re-encoded.
Result<SecureUrl> parseSecureUrl(std::string_view url);

// A new client context (TLS 1.2+, peer verification on) trusting the system store and, when
// `extraCaFile` is not empty, the certificates in that PEM file as well. Loading the system
// store takes tens of milliseconds: connections take theirs from sharedClientTlsContext().
Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext(const std::string& extraCaFile);

// The process's client context for `extraCaFile` (empty: the system store alone), made on first
// use and then shared by every connection; safe from any thread. A CA file that was replaced
// or changed since (another inode, size or modification time) gets a context of its own.
Result<std::shared_ptr<boost::asio::ssl::context>> sharedClientTlsContext(const std::string& extraCaFile);

}  // namespace ovantra::net
