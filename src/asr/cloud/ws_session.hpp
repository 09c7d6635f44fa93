#pragma once
// The websocket steps the realtime speech services of the request-based kind
// share (Soniox, ElevenLabs, OpenAI realtime): the handshake request with its
// Host rule, opening the connection under a time limit with the service's own
// messages, sending one message under a time limit, and reading for
// next_event with a fresh limit per message that a caller's stop request ends
// without losing anything.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::ws_session {

using ws_proxy::ProxyWsStream;
using ws_proxy::WsMessage;
using ws_proxy::WsRequest;

// A service's messages for building the request and opening the connection.
struct OpenTexts {
  MessagePair endpoint_invalid;  // "{}" = the parser's message
  MessagePair endpoint_missing_host;
  MessagePair request_invalid;   // "{}" = what was wrong
  MessagePair connect_timeout;
  MessagePair connect_failed;    // "{}" = the transport's message
  MessagePair handshake_status;  // "{}" = status number and reason
};

inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kSendTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kCloseTimeout{2};

// The Host header value of a URL: the host, and ":port" when the URL names a
// port other than the scheme's standard one (80 for http/ws, 443 for https/wss).
std::string host_header_value(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port);

// The handshake request for `url`: "Host" and then the service's own headers,
// in order. The websocket client adds the upgrade fields itself.
Result<WsRequest> build_request(std::string_view url, net::HttpHeaders service_headers,
                                const OpenTexts& texts);

// Connects through `cloud`'s network within 20 s and requires a 101 or 2xx
// answer. An address that is neither encrypted nor on this computer is
// refused before anything is sent, since every service sends its key on the
// connection. The failure's kind is read from the connect itself: a refused
// handshake is the service's answer (with its status), the limit passing a
// time-out, anything else before an answer a network failure.
asr::SpeechResult<std::unique_ptr<ProxyWsStream>> open(const CloudServices& cloud, const WsRequest& request,
                                            const OpenTexts& texts, std::stop_token stop = {});

// Sends one message within `limit` (on the stream's clock).
Status send(ProxyWsStream& ws, WsMessage message, const MessagePair& timed_out, const MessagePair& failed,
            std::chrono::milliseconds limit = kSendTimeout);

// What a session reads: a text message, the server's close, or the end of
// the connection. Pings (answered by the websocket client), pongs and binary
// messages are skipped.
struct Incoming {
  enum class Kind { Text, Close, End };
  Kind kind = Kind::Text;
  std::string text;
  std::optional<ws_proxy::CloseFrame> close;
};
struct ReadFailure {
  enum class Kind { TimedOut, Stopped, Transport };
  Kind kind = Kind::Transport;
  std::string message;  // Transport only
};
// Reads until `deadline` (on the default clock) for the whole wait.
std::expected<Incoming, ReadFailure> read_incoming_until(ProxyWsStream& ws, std::stop_token stop,
                                                         rt::TimePoint deadline);

// What a realtime session's next_event needs to know of its service.
struct StreamTexts {
  std::string_view log_tag;       // "[SonioxASR]"
  std::string_view service_name;  // "Soniox ASR", in the closing message
  MessagePair read_timeout;
  MessagePair transport;          // "{}" = the transport's message
  bool warn_on_connection_end = true;
};
// The error event of a failure met while reading, logged as
// "{tag} next_event failed: {text}" at warn level.
AsrEvent failure_event(const StreamTexts& texts, std::string text);
// One read of next_event, with a fresh 10 s for each message: a text message
// for the service to handle, or what next_event returns: a stop request
// fails (kStoppedMessage, nothing taken off the connection), a read failure
// is an error event, and the server's close or the connection's end sets
// `closed` and gives the closing message.
std::variant<std::string, Result<AsrEvent>> next_text(ProxyWsStream& ws, std::stop_token stop,
                                                      const StreamTexts& texts, bool& closed);

// Starts the closing handshake and waits for it at most `limit`; failures
// are of no interest to a session that is ending.
void close_quietly(ProxyWsStream& ws, std::chrono::milliseconds limit = kCloseTimeout);

// "Some(CloseFrame { code: 1000, reason: \"bye\" })" or "None", for debug lines.
std::string close_frame_debug(const std::optional<ws_proxy::CloseFrame>& frame);

}  // namespace asr::cloud::ws_session
