#pragma once
// The loopback websocket server of the tests, plain (ws) or TLS (wss): each
// accepted upgrade runs the test's script, which reads the client's frames and
// sends its own. It records every handshake request, can refuse the upgrade
// with a status, headers and body, and can answer with a wrong accept key.
//
//   test_support::WsServer server;  // echoes by default
//   server.set_script([](test_support::WsSession& s) {
//     auto hello = s.receive();               // the client's first frame
//     s.send_text("ready");
//     s.expect_close();
//   });
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace test_support {

struct WsFrame {
  enum Opcode : int { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
  int opcode = Text;
  std::string payload;  // for Close: without the code
  std::uint16_t close_code = 0;  // Close only; 0 when the frame had none
  bool masked = false;  // client frames must be
};

// One upgraded connection, on its own thread.
class WsSession {
 public:
  WsSession(const RecordedRequest& handshake, Connection& conn);
  const RecordedRequest& handshake() const { return handshake_; }

  // The next frame from the client; nothing when the connection ended.
  std::optional<WsFrame> receive();
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  void send_ping(std::string_view payload = {});
  void send_close(std::uint16_t code = 1000, std::string_view reason = {});
  // Reads until the client's Close frame, answers it and returns its code.
  std::optional<std::uint16_t> expect_close();
  void reset() { conn_.reset(); }

 private:
  void send_frame(int opcode, std::string_view payload);
  const RecordedRequest& handshake_;
  Connection& conn_;
};

class WsServer {
 public:
  using Script = std::function<void(WsSession&)>;

  explicit WsServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~WsServer();

  // "ws://127.0.0.1:port/path" ("wss" with TLS).
  std::string url(const std::string& path = "/") const;
  // The same with kTestHostName as the host.
  std::string named_url(const std::string& path = "/") const;
  std::uint16_t port() const { return listener_->port(); }

  // The script of every accepted connection. Default: echo text and binary
  // frames until the client closes.
  void set_script(Script script);
  // Refuses every upgrade with this answer.
  void refuse(int status, Headers headers = {}, std::string body = {});
  // Answers 101 with this Sec-WebSocket-Accept instead of the right one.
  void set_accept_override(std::string accept);

  std::vector<RecordedRequest> handshakes() const;
  // Waits until `count` sessions (or refusals) have ended.
  bool wait_for_sessions_ended(std::size_t count, std::chrono::milliseconds limit = kHangBound) const;

 private:
  void serve(Connection& conn);

  mutable std::mutex mutex_;
  Script script_;
  std::optional<std::tuple<int, Headers, std::string>> refusal_;
  std::optional<std::string> accept_override_;
  std::vector<RecordedRequest> handshakes_;
  std::size_t ended_ = 0;
  std::unique_ptr<Listener> listener_;
};

// The Sec-WebSocket-Accept value for a key (RFC 6455).
std::string websocket_accept_for(std::string_view key);

}  // namespace test_support
