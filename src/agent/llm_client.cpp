// The agent's model call: one request with its trace, and the retries around
// it.
#include "agent/llm_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <limits>

#include "agent/run_persist.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "rt/clock.hpp"

namespace agent::llm_client {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kMemberTimeout{180};
constexpr std::chrono::seconds kDefaultTimeout{60};

rt::Clock& clock_of(const CallEnv& env) { return env.clock ? *env.clock : rt::default_clock(); }

std::uint64_t elapsed_ms(rt::Clock& clock, rt::TimePoint start) {
  auto elapsed = clock.now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}


std::uint64_t draw_jitter(const CallEnv& env, std::uint64_t max) {
  static const Jitter kRandom;
  return std::min((env.jitter ? *env.jitter : kRandom).draw(max), max);
}

// Texts built from the client's own errors lose their URLs (and with them
// any query value) before they are logged, traced or returned.
std::string client_error_text(const net::HttpError& error) {
  return net::strip_url_from_error(error.message);
}

}  // namespace

std::uint64_t Jitter::draw(std::uint64_t max) const {
  // The slight lean of a modulo is nothing next to a wait's length.
  return max == std::numeric_limits<std::uint64_t>::max() ? random_id::random_u64() : random_id::random_u64() % (max + 1);
}

LlmRequest request_to(const config::llm_catalog::ModelEndpoint& where) {
  LlmRequest request;
  static_cast<config::llm_catalog::ModelEndpoint&>(request) = where;
  return request;
}

CallResult call_with_tools(const LlmRequest& request, LlmTraceContext* trace, const CallEnv& env) {
  static const std::vector<json> kNone;
  const std::vector<json>& messages = request.messages ? *request.messages : kNone;
  const std::vector<json>& tools = request.tools ? *request.tools : kNone;
  const std::string& provider = request.provider;

  std::string url = ai_chat::build_chat_url(request.endpoint, provider, request.model);
  json body = build_request_body(messages, tools, request.model, provider, request.service_tier,
                                 request.openrouter_route);
  auto [mode, route] = proxy_labels();
  logging::debug("[Agent LLM] Request URL: {}", run_persist::redact_url(url));
  logging::debug("[Agent LLM] request_start provider={} model={} messages={} tools={} proxy_mode={} http_route={}",
                 provider, request.model, messages.size(), tools.size(), mode, route);

  net::HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      config::llm_catalog::is_member_agent(provider) ? kMemberTimeout : kDefaultTimeout);
  // The time limit runs on the default clock: the injected clock moves the
  // retry waits alone, so a test sees exactly one timer per wait.
  http.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : ai_chat::key_headers(provider, request.api_key)) http.headers.push_back(std::move(header));
  apply_member_observability_headers(http, provider, request.trace_id, request.step);

  rt::Clock& clock = clock_of(env);
  rt::TimePoint start = clock.now();
  http.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  http.stop = env.stop;
  // A body that breaks off still leaves the head it came with.
  std::optional<net::HttpResponseHead> head;
  http.on_head = [&head](const net::HttpResponseHead& h) { head = h; };
  auto client = net::get_http_client_for_provider(provider);
  auto sent = client.send(http);

  if (!sent && sent.error().kind == net::HttpError::Kind::Cancelled) {
    return std::unexpected(CallFailure::of(FailureKind::Cancelled, std::string(kCancelled)));
  }
  if (!sent && head && head->status >= 200 && head->status <= 299) {
    std::string cause = client_error_text(sent.error());
    std::string error = fmt::format(fmt::runtime(kResponseReadError), cause);
    logging::error("[Agent LLM] Response read error: {}", cause);
    push_llm_trace(trace, provider, request.model, url, body, head->status, elapsed_ms(clock, start), std::nullopt,
                   error, std::nullopt);
    return std::unexpected(CallFailure::of(FailureKind::CutBody, std::move(error), head->status));
  }
  if (!sent && head) {
    // An error answer whose body could not be read is that answer with an
    // empty body.
    net::HttpResponse unread{head->status, head->reason, head->headers, {}};
    sent = std::move(unread);
  }
  if (!sent) {
    std::string cause = client_error_text(sent.error());
    std::string error = fmt::format(fmt::runtime(kRequestFailed), cause);
    logging::error("[Agent LLM] Request failed: {}", cause);
    push_llm_trace(trace, provider, request.model, url, body, std::nullopt, elapsed_ms(clock, start), std::nullopt,
                   error, std::nullopt);
    return std::unexpected(CallFailure::of(transport_failure_kind(sent.error()), std::move(error)));
  }
  const net::HttpResponse& response = *sent;
  if (response.status >= 200 && response.status <= 299) {
    auto parsed = json_input::parse(response.body, json_input::kServiceReply);
    if (!parsed) {
      std::string error = fmt::format(fmt::runtime(kResponseParseError), parsed.error());
      logging::error("[Agent LLM] Response parse error: {}", parsed.error());
      push_llm_trace(trace, provider, request.model, url, body, response.status, elapsed_ms(clock, start),
                     trace_response_body_from_text(response.body), error, std::nullopt);
      return std::unexpected(
          CallFailure::of(FailureKind::BadReply, std::move(error), response.status));
    }
    push_llm_trace(trace, provider, request.model, url, body, response.status, elapsed_ms(clock, start), *parsed,
                   std::nullopt, std::nullopt);
    return types::LlmResponse{provider, std::move(*parsed)};
  }

  std::optional<std::uint64_t> hint;
  if (auto header = response.header("retry-after")) {
    bool visible = true;
    for (char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (visible) hint = parse_retry_after_seconds(unicode_text::trim(*header));
  }
  std::optional<std::chrono::seconds> retry_after;
  if (hint) retry_after = std::chrono::seconds(std::min<std::uint64_t>(*hint, std::chrono::seconds::max().count()));
  // The answer's kind is read here, once, from its status and the provider's
  // own code, and travels with the failure.
  CallFailure failure = classify_error_answer(provider, response.status, response.body, retry_after);
  std::string sanitized = sanitize_error_text(response.body);
  failure.message = fmt::format(fmt::runtime(kApiError), net::status_line(response.status), sanitized);
  if (hint) failure.message += fmt::format(fmt::runtime(kRetryAfterMarker), *hint);
  logging::error("[Agent LLM] API error {}: {}", response.status, sanitized);
  std::optional<std::uint64_t> wait;
  if (hint) wait = std::min<std::uint64_t>(*hint, kMaxRetryAfter.count()) * 1000;
  push_llm_trace(trace, provider, request.model, url, body, response.status, elapsed_ms(clock, start),
                 trace_response_body_from_text(response.body), failure.message, wait);
  return std::unexpected(std::move(failure));
}

CallResult call_with_retry(const LlmRequest& request, LlmTraceContext* trace, const CallEnv& env) {
  const CallFailure cancelled = CallFailure::of(FailureKind::Cancelled, std::string(kCancelled));
  std::uint64_t backoff = kFirstBackoffMs;
  std::optional<std::chrono::seconds> hinted;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      std::uint64_t delay = 0;
      if (hinted) {
        delay = static_cast<std::uint64_t>(std::min(*hinted, kMaxRetryAfter).count()) * 1000;
      } else {
        delay = backoff + draw_jitter(env, backoff / 4);
      }
      logging::info("[Agent LLM] Retry {}/{}, delay {}ms", attempt, kMaxRetries, delay);
      runner::emit_event(env.shell, types::event::StatusChange{types::SessionStatus::Retrying}, env.profile,
                         env.run_id);
      if (!rt::sleep_for(std::chrono::milliseconds(delay), env.stop, clock_of(env))) {
        return std::unexpected(cancelled);
      }
      backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
    if (env.stop.stop_requested()) return std::unexpected(cancelled);
    if (trace) trace->attempt = attempt + 1;
    auto result = call_with_tools(request, trace, env);
    auto [mode, route] = proxy_labels();
    if (result) {
      if (attempt > 0) {
        logging::info("[Agent LLM] transport_recovered provider={} proxy_mode={} http_route={} retries={}",
                      request.provider, mode, route, attempt);
      }
      return result;
    }
    if (attempt >= kMaxRetries || !worth_retrying(result.error().kind)) return result;
    hinted = result.error().retry_after;
    bool refreshed = net::current_proxy_mode().kind == net::ProxyMode::Kind::Auto
                         ? net::try_refresh_http_client()
                         : net::refresh_all_http_clients(false, "requested");
    logging::warn(
        "[Agent LLM] transport_retry provider={} proxy_mode={} http_route={} attempt={}/{} refreshed_client={} "
        "error={}",
        request.provider, mode, route, attempt + 1, kMaxRetries + 1, refreshed,
        net::strip_url_from_error(result.error().message));
  }
}

}  // namespace agent::llm_client
