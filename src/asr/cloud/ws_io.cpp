#include "asr/cloud/ws_io.hpp"

#include <fmt/core.h>

#include "net/deadline.hpp"

namespace asr::cloud::ws_io {

Read read_until(ProxyWsStream& ws, rt::Clock& clock, rt::TimePoint deadline, std::stop_token stop) {
  // A stream with messages waiting would hand them out past any limit.
  if (stop.stop_requested()) return {Read::Outcome::Stopped, {}, {}};
  if (clock.now() >= deadline) return {Read::Outcome::TimedOut, {}, {}};
  net::DeadlineStop limit(clock, deadline - clock.now(), stop);
  auto next = ws.next(limit.token());
  // What arrived counts even when a limit passed at the same moment.
  if (next && *next) return {Read::Outcome::Message, std::move(**next), {}};
  if (next) return {Read::Outcome::Ended, {}, {}};
  if (limit.caller_stopped()) return {Read::Outcome::Stopped, {}, {}};
  if (limit.expired()) return {Read::Outcome::TimedOut, {}, {}};
  return {Read::Outcome::Failed, {}, next.error().message};
}

Read read_within(ProxyWsStream& ws, rt::Clock& clock, rt::Duration limit, std::stop_token stop) {
  return read_until(ws, clock, clock.now() + limit, std::move(stop));
}

SpeechResult<void> send_within(ProxyWsStream& ws, WsMessage message, rt::Clock& clock, std::chrono::seconds limit) {
  using Kind = SpeechFailure::Kind;
  net::DeadlineStop bound(clock, limit);
  auto sent = ws.send(std::move(message), bound.token());
  if (sent) return {};
  if (bound.expired()) return speech_failed(Kind::TimedOut, fmt::format("WebSocket send timeout ({}s)", limit.count()));
  return speech_failed(Kind::Network, "WebSocket send error: " + sent.error().detail);
}

}  // namespace asr::cloud::ws_io
