#pragma once
// Loopback proxies for the tests, each recording what passed through it:
// an HTTP proxy (plain, or HTTPS with a test certificate) that opens CONNECT
// tunnels and forwards plain requests, and a SOCKS5 proxy with or without a
// user name and password. Targets are resolved with `resolve_test_host`, so
// nothing leaves the machine.
//
//   test_support::ConnectProxy proxy;                 // http://127.0.0.1:port
//   proxy.require_auth("user", "p@ss");               // else 407
//   test_support::Socks5Proxy socks({{"user", "pw"}});
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace test_support {

// One tunnel, recorded when it opens; the byte counts are filled in when it ends.
struct TunnelRecord {
  std::string target;        // "host:port" as the client asked for it
  std::size_t bytes_up = 0;  // client to target
  std::size_t bytes_down = 0;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<TlsIdentity> tls = std::nullopt);
  ~ConnectProxy();

  // "http://[userinfo@]127.0.0.1:port" ("https" with TLS); `userinfo` as written in the URL.
  std::string url(const std::string& userinfo = {}) const;
  std::uint16_t port() const { return listener_->port(); }

  // Answers 407 unless Proxy-Authorization carries these (Basic).
  void require_auth(std::string user, std::string password);
  // Answers every CONNECT with these raw bytes instead of a tunnel, then
  // closes, or holds the connection open when `hold` is set.
  void answer_raw(std::string bytes, bool hold = false);
  // Takes no answer at all: reads the request and waits until the proxy stops.
  void never_answer();

  // The request heads received (CONNECT and forwarded requests), as sent.
  std::vector<std::string> request_heads() const;
  std::vector<TunnelRecord> tunnels() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = kHangBound) const;

 private:
  void serve(Connection& conn);

  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> auth_;
  std::optional<std::pair<std::string, bool>> raw_answer_;
  bool never_answer_ = false;
  std::vector<std::string> heads_;
  std::vector<TunnelRecord> tunnels_;
  Gate gate_;
  std::unique_ptr<Listener> listener_;
};

class Socks5Proxy {
 public:
  // With credentials the proxy requires RFC 1929 authentication.
  explicit Socks5Proxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
  ~Socks5Proxy();

  // "socks5://[userinfo@]127.0.0.1:port" (or `scheme` "socks5h").
  std::string url(const std::string& userinfo = {}, const std::string& scheme = "socks5") const;
  std::uint16_t port() const { return listener_->port(); }

  std::vector<TunnelRecord> tunnels() const;
  // The methods offered in each greeting, and the user names received.
  std::vector<std::string> greetings() const;
  std::vector<std::string> usernames() const;
  // Address types of the CONNECT requests (1 IPv4, 3 name, 4 IPv6).
  std::vector<int> address_types() const;

 private:
  void serve(Connection& conn);

  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> credentials_;
  std::vector<TunnelRecord> tunnels_;
  std::vector<std::string> greetings_;
  std::vector<std::string> usernames_;
  std::vector<int> address_types_;
  std::unique_ptr<Listener> listener_;
};

// Copies bytes both ways until either side ends; returns (up, down) counts.
std::pair<std::size_t, std::size_t> pipe_both_ways(Connection& client, Connection& upstream);

}  // namespace test_support
