#pragma once
// The websocket of every cloud speech service, opened under the user's proxy
// setting: through the route of the shared HTTP client (its proxy, or the
// environment's, and TLS), or through a stream of our own (direct, an HTTP
// CONNECT tunnel, a SOCKS5 tunnel). Either way the caller gets one socket
// type and one error type. The shared connect retry policy of the services
// that retry lives here too. Asio and Beast stay in the source file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::ws_proxy {

using net::HttpHeaders;

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;                 // text, bytes, or a ping/pong payload
  std::optional<CloseFrame> close;  // Close only; none is a close without a frame

  static WsMessage text(std::string s) { return {Kind::Text, std::move(s), {}}; }
  static WsMessage binary(std::string s) { return {Kind::Binary, std::move(s), {}}; }
  static WsMessage ping(std::string s = {}) { return {Kind::Ping, std::move(s), {}}; }
  static WsMessage pong(std::string s = {}) { return {Kind::Pong, std::move(s), {}}; }
  static WsMessage close_with(std::optional<CloseFrame> frame) { return {Kind::Close, {}, std::move(frame)}; }
  bool operator==(const WsMessage&) const = default;
};

// The caller's handshake request: a ws or wss URL and its own headers. The
// standard handshake headers are made by the websocket client; any the caller
// gives are dropped (`is_websocket_generated_header`).
struct WsRequest {
  std::string url;
  HttpHeaders headers;
};

// The handshake answer as callers see it: status and headers; no body.
struct ProxyWsResponse {
  std::uint16_t status = 0;
  std::string reason;
  HttpHeaders headers;
  std::optional<std::string> header(std::string_view name) const { return net::header_value(headers, name); }
};

// An answer other than 101 to the handshake. The body is kept on the stream
// route and empty on the HTTP client's route.
struct HandshakeRejection {
  std::uint16_t status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
};

// Why `connect_ws` failed. The message names no URL and no proxy credentials.
struct ConnectError {
  std::string message;
  std::optional<HandshakeRejection> rejected = {};
  bool timed_out = false;  // the caller's limit passed (or its stop token asked)
  bool name_not_resolved = false;  // the host's name (the service's or the proxy's) was not found
  // The address, the proxy setting or the request could not be used: nothing
  // was sent, so trying again cannot help.
  bool unusable = false;
  // The proxy answered our CONNECT with this status instead of 200: the
  // proxy's refusal, not the service's.
  std::optional<std::uint16_t> proxy_refused = {};
  // The peer reset or aborted the connection before the upgrade was answered.
  bool interrupted = false;
};

// An error of a stream operation (read, send, close).
struct WsError {
  std::string message;
  bool timed_out = false;  // `next_for` only: nothing arrived in time; the stream is intact
};

// Why a send failed. Each caller writes its own words around `detail`.
struct SendFailure {
  enum class Kind : std::uint8_t {
    Write,      // the socket refused the write; `detail` is its own text
    Lost,       // the connection had ended ("WebSocket connection lost")
    Cancelled,  // the caller's stop asked first ("WebSocket send cancelled")
  };
  Kind kind = Kind::Write;
  std::string detail;
  // The transport's own sentence: "WebSocket send error: {detail}" for a
  // failed write, the detail alone otherwise.
  std::string text() const;
};
using SendResult = std::expected<void, SendFailure>;

// What a stream holds of messages its reader has not taken yet (pings and
// pongs included), and the largest single message. A peer that sends past
// either is disconnected: the reader gets what was held, then kPeerTooFast.
inline constexpr std::size_t kMaxQueuedMessages = 1024;
inline constexpr std::size_t kMaxQueuedBytes = 16u << 20;
inline constexpr std::string_view kPeerTooFast =
    "WebSocket peer sent more than was read: disconnected with {} messages ({} bytes) unread";

// The connected websocket. Thread-safe: one reader at a time, any number of
// writers; its own IO thread owns the socket.
class ProxyWsStream {
 public:
  ~ProxyWsStream();
  ProxyWsStream(const ProxyWsStream&) = delete;
  ProxyWsStream& operator=(const ProxyWsStream&) = delete;

  // The next incoming message (pings and pongs included; the websocket client
  // answers pings itself); nothing once the stream has ended (after a Close
  // message). Blocks until then or until `stop` asks (an error).
  std::expected<std::optional<WsMessage>, WsError> next(std::stop_token stop = {});
  // The same with a limit on `clock` (the stream's own when null); a
  // timed-out wait loses nothing.
  std::expected<std::optional<WsMessage>, WsError> next_for(rt::Duration timeout, rt::Clock* clock = nullptr);
  // Sends one message and waits until it is written. A Close message starts the
  // closing handshake; further sends fail.
  SendResult send(WsMessage message, std::stop_token stop = {});
  // Sends a close (code 1000, no reason, when none is given).
  Status close(std::optional<CloseFrame> frame = std::nullopt);
  // How many incoming messages wait to be read.
  std::size_t unread() const;
  // The connection has ended on its side: nothing more will arrive, though
  // what arrived may still wait to be read.
  bool ended() const;
  // The clock its connect ran on: its users' later limits run on it too.
  rt::Clock& clock() const;

  struct Impl;
  explicit ProxyWsStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ConnectedWs {
  std::unique_ptr<ProxyWsStream> stream;
  ProxyWsResponse response;
};
using ConnectResult = std::expected<ConnectedWs, ConnectError>;

struct ConnectOptions {
  // The caller's limit of the whole call (stream, TLS, handshake).
  std::chrono::milliseconds timeout{20000};
  // The network whose proxy mode, clients and trusted roots the call uses.
  net::Network* network = nullptr;
  // The clock of every limit of the call; the network's when null.
  rt::Clock* clock = nullptr;
  std::stop_token stop;
};

// Time limits of the stream route's own steps.
inline constexpr std::chrono::seconds kDirectConnectTimeout{10};
inline constexpr std::chrono::seconds kProxyTunnelTimeout{10};
// The largest proxy answer head accepted, its final empty line included.
inline constexpr std::size_t kMaxProxyResponseHead = 8193;

// Opens the websocket of `request` under the current proxy mode.
ConnectResult connect_ws(const WsRequest& request, const ConnectOptions& options = {});

// True for auto and system, and for a manual proxy whose scheme is https.
bool mode_uses_http_client_ws(const net::ProxyMode& mode);
// Host, Upgrade, Connection and the Sec-WebSocket-* handshake fields, any case.
bool is_websocket_generated_header(std::string_view name);
// `localize_error_message` of a detail text with an English fallback.
std::string simplified_error(std::string detail, std::string_view fallback);
// `localize_error_message` of a Chinese text with the English text as fallback.
std::string simplified_error_or(std::string_view zh, std::string_view en);

// --- The shared connect retry policy (Volcengine, Qwen realtime, member). ---

// Whether a failed connect may be tried again: a rejected handshake, or a
// proxy's refusal of the tunnel, by its status (408, 429, 5xx); otherwise any
// failure of the connection itself, not one of an unusable address or setting.
bool is_retryable_connect_error(const ConnectError& error);

inline constexpr std::chrono::seconds kConnectBudget{30};
inline constexpr std::chrono::seconds kAttemptTimeout{20};
inline constexpr std::chrono::milliseconds kRetryMinimumRemaining{850};
inline constexpr std::chrono::milliseconds kRetryPause{350};

// What a service brings to the policy.
struct ConnectPolicy {
  std::string tag;             // "[VolcengineASR]"
  std::string refresh_reason;  // "volcengine_asr_http_client_ws_retry"
  std::string initial_error;   // the last error before any attempt
  std::string timeout_error;   // the text of an attempt that timed out
  // The request of an attempt (1 or 2): identifiers and tokens are renewed.
  // A failure ends the whole connect at once with its text (no retry).
  std::function<std::expected<WsRequest, std::string>(int attempt)> prepare;
  // The service's text for a failed attempt.
  std::function<std::string(const ConnectError&)> error_text;
  // Fields written at the end of the start line; given the attempt. Empty
  // when unset.
  std::function<std::string(int attempt)> start_fields;
  // Fields written after "mode={}" in a failure line, before " retryable=";
  // given the error (none for a time-out). Empty when unset.
  std::function<std::string(const ConnectError*)> failure_fields;
  // A failure line ends with "raw={} user_message={}" (the URL-free error and
  // the service's text) instead of "error={}".
  bool log_user_message = false;
  // Volcengine and Qwen log the final failure at error level.
  bool log_final_failure = true;
  // As in ConnectOptions.
  net::Network* network = nullptr;
  rt::Clock* clock = nullptr;
  std::stop_token stop;
};

// At most two attempts within 30 s; the result, or the last failure: its
// `message` the service's text, its fields what the last attempt read (the
// rejection, a failed name lookup). A spent budget or a stop is a time-out;
// a failed `prepare` has its own text alone.
std::expected<ConnectedWs, ConnectError> connect_with_retry_policy(const ConnectPolicy& policy);

}  // namespace asr::cloud::ws_proxy
