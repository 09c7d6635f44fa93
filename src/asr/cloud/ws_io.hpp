#pragma once
// Bounded reads and sends on a speech websocket, on the injectable clock. A
// read given up by its caller (stop token) or by its limit consumes nothing.
#include <optional>
#include <stop_token>
#include <string>

#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::ws_io {

using ws_proxy::ProxyWsStream;
using ws_proxy::WsMessage;

struct Read {
  enum class Outcome { Message, Ended, TimedOut, Stopped, Failed };
  Outcome outcome = Outcome::Ended;
  WsMessage message;  // Message only
  std::string error;  // Failed only: the transport's text
};

// The next message before `deadline` on `clock`, unless `stop` asks first.
// Once the deadline has passed (or `stop` has asked) nothing more is taken,
// even when messages are waiting.
Read read_until(ProxyWsStream& ws, rt::Clock& clock, rt::TimePoint deadline, std::stop_token stop = {});
Read read_within(ProxyWsStream& ws, rt::Clock& clock, rt::Duration limit, std::stop_token stop = {});

// One message written within `limit`; fails as a time-out with "WebSocket
// send timeout ({}s)", else as the connection's failure with "WebSocket send
// error: {}".
SpeechResult<void> send_within(ProxyWsStream& ws, WsMessage message, rt::Clock& clock, std::chrono::seconds limit);

}  // namespace asr::cloud::ws_io
