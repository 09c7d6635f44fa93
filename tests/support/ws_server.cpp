#include "support/ws_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <tuple>

namespace test_support {

std::string websocket_accept_for(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH));
}

// ---------------------------------------------------------------- WsSession

WsSession::WsSession(const RecordedRequest& handshake, Connection& conn) : handshake_(handshake), conn_(conn) {}

std::optional<WsFrame> WsSession::receive() {
  auto head = conn_.read_exact(2);
  if (!head) return std::nullopt;
  WsFrame frame;
  frame.opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
  frame.masked = (static_cast<unsigned char>((*head)[1]) & 0x80) != 0;
  std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
  if (length == 126 || length == 127) {
    auto ext = conn_.read_exact(length == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    length = 0;
    for (unsigned char c : *ext) length = (length << 8) | c;
  }
  std::string mask;
  if (frame.masked) {
    auto m = conn_.read_exact(4);
    if (!m) return std::nullopt;
    mask = *m;
  }
  auto payload = conn_.read_exact(static_cast<std::size_t>(length));
  if (!payload) return std::nullopt;
  if (frame.masked) {
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  }
  if (frame.opcode == WsFrame::Close && payload->size() >= 2) {
    frame.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>((*payload)[0]) << 8) |
                                                  static_cast<unsigned char>((*payload)[1]));
    frame.payload = payload->substr(2);
  } else {
    frame.payload = std::move(*payload);
  }
  return frame;
}

void WsSession::send_frame(int opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  out.append(payload);
  conn_.write(out);
}

void WsSession::send_text(std::string_view text) { send_frame(WsFrame::Text, text); }
void WsSession::send_binary(std::string_view bytes) { send_frame(WsFrame::Binary, bytes); }
void WsSession::send_ping(std::string_view payload) { send_frame(WsFrame::Ping, payload); }

void WsSession::send_close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  send_frame(WsFrame::Close, payload);
}

std::optional<std::uint16_t> WsSession::expect_close() {
  while (auto frame = receive()) {
    if (frame->opcode == WsFrame::Close) {
      send_close(frame->close_code ? frame->close_code : 1000);
      return frame->close_code;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- WsServer

WsServer::WsServer(std::optional<TlsIdentity> tls)
    : listener_(std::make_unique<Listener>(std::move(tls), [this](Connection& c) { serve(c); })) {}

WsServer::~WsServer() { listener_->stop(); }

std::string WsServer::url(const std::string& path) const {
  return (listener_->tls() ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) + path;
}

std::string WsServer::named_url(const std::string& path) const {
  return std::string(listener_->tls() ? "wss://" : "ws://") + kTestHostName + ":" + std::to_string(port()) + path;
}

void WsServer::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void WsServer::refuse(int status, Headers headers, std::string body) {
  std::lock_guard lock(mutex_);
  refusal_ = std::make_tuple(status, std::move(headers), std::move(body));
}

void WsServer::set_accept_override(std::string accept) {
  std::lock_guard lock(mutex_);
  accept_override_ = std::move(accept);
}

std::vector<RecordedRequest> WsServer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

bool WsServer::wait_for_sessions_ended(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return ended_ >= count;
      },
      limit);
}

void WsServer::serve(Connection& conn) {
  auto request = read_http_request(conn);
  if (!request) return;
  Script script;
  std::optional<std::tuple<int, Headers, std::string>> refusal;
  std::optional<std::string> accept_override;
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(*request);
    script = script_;
    refusal = refusal_;
    accept_override = accept_override_;
  }
  if (refusal) {
    auto& [status, headers, body] = *refusal;
    Gate unused;
    HttpExchange exchange(*request, conn, unused);
    exchange.respond(status, body, headers);
  } else {
    std::string accept = accept_override.value_or(websocket_accept_for(request->header("sec-websocket-key")));
    conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\nX-Test-Server: ws\r\n\r\n");
    WsSession session(*request, conn);
    if (script) {
      script(session);
    } else {
      while (auto frame = session.receive()) {
        if (frame->opcode == WsFrame::Text) session.send_text(frame->payload);
        if (frame->opcode == WsFrame::Binary) session.send_binary(frame->payload);
        if (frame->opcode == WsFrame::Close) {
          session.send_close(frame->close_code ? frame->close_code : 1000);
          break;
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  ++ended_;
}

}  // namespace test_support
