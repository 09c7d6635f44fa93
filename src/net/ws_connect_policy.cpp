// The parts of the websocket transport that need no socket: the route rule,
// the header filter, the error constructors, the connect error classifier and
// the shared connect retry policy.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/deadline.hpp"
#include "net/http_errors.hpp"
#include "net/ws_proxy.hpp"

using localized::localize_error_message;

namespace asr::cloud::ws_proxy {

namespace {

long long ms(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

bool mode_uses_http_client_ws(const net::ProxyMode& mode) {
  using Kind = net::ProxyMode::Kind;
  switch (mode.kind) {
    case Kind::Auto:
    case Kind::System: return true;
    case Kind::None: return false;
    case Kind::Manual: {
      auto parsed = net::parse_manual_proxy_url(mode.url);
      return parsed && parsed->scheme == "https";
    }
  }
  return false;
}

bool is_websocket_generated_header(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kGenerated{
      "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-accept", "sec-websocket-version",
      "sec-websocket-protocol"};
  std::string lowered = unicode_text::ascii_lower(name);
  return std::find(kGenerated.begin(), kGenerated.end(), lowered) != kGenerated.end();
}

std::string simplified_error(std::string detail, std::string_view fallback) {
  return localize_error_message(detail, fallback);
}

std::string simplified_error_or(std::string_view zh, std::string_view en) { return localize_error_message(zh, en); }

namespace {

bool retryable_status(std::uint16_t s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

}  // namespace

bool is_retryable_connect_error(const ConnectError& error) {
  if (error.rejected) return retryable_status(error.rejected->status);
  // The proxy's own answer to the tunnel counts as an answer too: a refusal
  // (403) or a sign-in it asks for (407) comes again the same on a retry.
  if (error.proxy_refused) return retryable_status(*error.proxy_refused);
  return !error.unusable;
}

std::expected<ConnectedWs, ConnectError> connect_with_retry_policy(const ConnectPolicy& p) {
  net::Network& network = p.network ? *p.network : net::process_network();
  rt::Clock& clock = p.clock ? *p.clock : network.clock();
  ConnectError last_error{p.initial_error};
  auto timed_out = [&p] {
    ConnectError e{p.timeout_error};
    e.timed_out = true;
    return e;
  };
  const rt::TimePoint deadline = clock.now() + kConnectBudget;
  constexpr int kAttempts = 2;
  auto remaining = [&] { return std::max(rt::Duration::zero(), deadline - clock.now()); };
  for (int n = 1; n <= kAttempts; ++n) {
    rt::Duration left = remaining();
    if (left <= rt::Duration::zero()) {
      last_error = timed_out();
      break;
    }
    WsRequest request;
    if (p.prepare) {
      auto prepared = p.prepare(n);
      if (!prepared) {
        ConnectError e{std::move(prepared.error())};
        e.unusable = true;
        return std::unexpected(std::move(e));
      }
      request = std::move(*prepared);
      // Preparing may take time of its own (a token request).
      left = remaining();
      if (left <= rt::Duration::zero()) {
        last_error = timed_out();
        break;
      }
    }
    auto attempt_timeout = std::min<rt::Duration>(left, kAttemptTimeout);
    net::ProxyMode mode = network.proxy_mode();
    logging::debug("{} websocket_connect_start attempt={}/{} mode={} timeout_ms={} remaining_ms={}{}", p.tag, n,
                   kAttempts, mode.label(), ms(attempt_timeout), ms(left),
                   p.start_fields ? p.start_fields(n) : std::string());
    ConnectOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(attempt_timeout);
    options.network = &network;
    options.clock = &clock;
    options.stop = p.stop;
    auto result = connect_ws(request, options);
    if (result) {
      if (n == 2) logging::info("{} websocket_connect_recovered attempt={} mode={}", p.tag, n, mode.label());
      return std::move(*result);
    }
    if (p.stop.stop_requested()) return std::unexpected(timed_out());
    const ConnectError& e = result.error();
    bool retryable = e.timed_out || is_retryable_connect_error(e);
    std::string fields = p.failure_fields ? p.failure_fields(e.timed_out ? nullptr : &e) : std::string();
    if (e.timed_out) {
      last_error = timed_out();
      logging::warn("{} websocket_connect_failed attempt={}/{} mode={}{} retryable=true error=timeout", p.tag, n,
                    kAttempts, mode.label(), fields);
    } else {
      last_error = e;
      last_error.message = p.error_text ? p.error_text(e) : e.message;
      std::string raw = net::strip_url_from_error(e.message);
      if (p.log_user_message) {
        logging::warn("{} websocket_connect_failed attempt={}/{} mode={}{} retryable={} raw={} user_message={}", p.tag,
                      n, kAttempts, mode.label(), fields, retryable, raw, last_error.message);
      } else {
        logging::warn("{} websocket_connect_failed attempt={}/{} mode={}{} retryable={} error={}", p.tag, n,
                      kAttempts, mode.label(), fields, retryable, raw);
      }
    }
    left = remaining();
    if (n != 1 || !retryable || left <= kRetryMinimumRemaining) break;
    if (mode_uses_http_client_ws(mode)) {
      bool refreshed = network.refresh_all_clients(true, p.refresh_reason);
      logging::info("{} refreshed_http_clients_before_retry attempt={} mode={} force=true refreshed={} retry_after_ms={}",
                    p.tag, n, mode.label(), refreshed, kRetryPause.count());
    }
    auto pause = std::min<rt::Duration>(left, kRetryPause);
    if (pause > rt::Duration::zero() && !rt::sleep_for(pause, p.stop, clock)) return std::unexpected(timed_out());
  }
  if (p.log_final_failure) {
    logging::error("{} WebSocket connection failed after {} attempts: {}", p.tag, kAttempts, last_error.message);
  }
  return std::unexpected(last_error);
}

}  // namespace asr::cloud::ws_proxy
