#pragma once
// The base of every loopback test server: a listening socket on 127.0.0.1, one
// thread per accepted connection, plain or TLS (OpenSSL), and a stop that
// wakes every blocked thread. Servers never leave the loopback interface.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"
#include "support/wait.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace test_support {

// Header fields in order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of a header (names compared without case), empty if none.
std::string find_header(const Headers& headers, std::string_view name);

// One accepted (or opened) connection; blocking reads and writes. Used by one
// thread at a time.
class Connection {
 public:
  Connection(int fd, SSL* ssl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Some bytes (buffered ones first); empty at the end of the stream.
  std::string read_some();
  // Exactly n bytes, or nothing when the stream ends first.
  std::optional<std::string> read_exact(std::size_t n);
  // Up to and including `delimiter`, or nothing when the stream ends first.
  std::optional<std::string> read_until(std::string_view delimiter, std::size_t limit = 1 << 20);
  bool write(std::string_view bytes);
  // Ends the connection with a reset (RST) instead of an orderly close.
  void reset();
  void close();
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // Bytes read from the peer but not yet handed out.
  std::string take_buffered() { return std::exchange(buffer_, {}); }
  bool has_buffered() const { return !buffer_.empty(); }

 private:
  int fd_;
  SSL* ssl_;
  std::string buffer_;
};

// Opens a plain TCP connection to 127.0.0.1:port (the proxies' upstream).
std::unique_ptr<Connection> connect_loopback(std::uint16_t port);

// Listens on 127.0.0.1 (port chosen by the system) and hands each connection,
// after the TLS handshake when `tls` is set, to `serve` on its own thread.
class Listener {
 public:
  using Serve = std::function<void(Connection&)>;
  Listener(std::optional<TlsIdentity> tls, Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return ctx_ != nullptr; }
  // Stops accepting, wakes every connection thread and joins them.
  void stop();
  // Holds the connections accepted from now on in the listen queue, unanswered.
  bool stopping() const;

 private:
  void accept_loop();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  Serve serve_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> live_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A gate that handlers wait at until the test opens it (or the server stops).
class Gate {
 public:
  // Waits until opened; false when closed for good (server stopping).
  bool wait();
  void open();
  void shut();  // wakes every waiter for good
  // Number of threads waiting now; waits (real time, bounding a hang) until at least n.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = kHangBound) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  bool shut_ = false;
  std::size_t waiters_ = 0;
};

// Standard base64 with padding (an oracle independent of the product's code).
std::string base64(std::string_view bytes);

// Resolves a name the proxies are asked for: kTestHostName and "localhost" are
// 127.0.0.1, addresses are themselves; any other name fails (tests never
// leave the machine).
std::optional<std::string> resolve_test_host(std::string_view host);

}  // namespace test_support
