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
  // Judged here, as the request is about to go: a retry's wait or a tool call
  // may have lasted while the user took it back.
  if (env.premise) {
    if (auto why = env.premise->withdrawn()) return std::unexpected(CallFailure::of(FailureKind::Withdrawn, *why));
  }

  std::string url = ai_chat::build_chat_url(request.endpoint, provider, request.model);
  json body = build_request_body(messages, tools, request.model, provider, request.service_tier,
                                 request.openrouter_route);
  auto [mode, route] = proxy_labels();
  logging::debug("[Agent LLM] Request URL: {}", run_persist::redact_url(url));
  logging::debug("[Agent LLM] request_start provider={} model={} messages={} tools={} proxy_mode={} http_route={}",
                 provider, request.model, messages.size(), tools.size(), mode, route);

  // The member service's round marks are set on a request; its headers alone are taken.
  net::HttpRequest marked;
  marked.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : ai_chat::key_headers(provider, request.api_key)) marked.headers.push_back(std::move(header));
  apply_member_observability_headers(marked, provider, request.trace_id, request.step);

  rt::Clock& clock = clock_of(env);
  rt::TimePoint start = clock.now();
  ai_chat::ModelPost post;
  post.url = url;
  post.headers = std::move(marked.headers);
  post.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // The time limit runs on the default clock: the injected clock moves the
  // retry waits alone, so a test sees exactly one timer per wait.
  post.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      config::llm_catalog::is_member_agent(provider) ? kMemberTimeout : kDefaultTimeout);
  post.stop = env.stop;
  auto sent = ai_chat::send(net::get_http_client_for_provider(provider), provider, std::move(post));
  if (sent) {
    push_llm_trace(trace, provider, request.model, url, body, sent->status, elapsed_ms(clock, start), *sent->json,
                   std::nullopt, std::nullopt);
    return types::LlmResponse{provider, std::move(*sent->json)};
  }

  ai_chat::SendFailure& failed = sent.error();
  CallFailure& failure = failed.failure;
  if (failure.kind == FailureKind::Cancelled) {
    return std::unexpected(CallFailure::of(FailureKind::Cancelled, std::string(kCancelled)));
  }
  if (failure.kind == FailureKind::CutBody) {
    std::string cause = client_error_text(*failed.transport);
    failure.message = fmt::format(fmt::runtime(kResponseReadError), cause);
    logging::error("[Agent LLM] Response read error: {}", cause);
    push_llm_trace(trace, provider, request.model, url, body, failure.status, elapsed_ms(clock, start), std::nullopt,
                   failure.message, std::nullopt);
    return std::unexpected(std::move(failure));
  }
  if (failed.transport) {
    std::string cause = client_error_text(*failed.transport);
    failure.message = fmt::format(fmt::runtime(kRequestFailed), cause);
    logging::error("[Agent LLM] Request failed: {}", cause);
    push_llm_trace(trace, provider, request.model, url, body, std::nullopt, elapsed_ms(clock, start), std::nullopt,
                   failure.message, std::nullopt);
    return std::unexpected(std::move(failure));
  }
  const std::uint16_t status = failure.status.value_or(0);
  if (failure.kind == FailureKind::BadReply) {
    failure.message = fmt::format(fmt::runtime(kResponseParseError), failed.parse_error);
    logging::error("[Agent LLM] Response parse error: {}", failed.parse_error);
    push_llm_trace(trace, provider, request.model, url, body, status, elapsed_ms(clock, start),
                   trace_response_body_from_text(failed.body), failure.message, std::nullopt);
    return std::unexpected(std::move(failure));
  }
  // The answer's kind was read where it arrived, from its status and the
  // provider's own code, and travels with the failure.
  const std::optional<std::uint64_t> hint = failed.retry_after_secs;
  std::string sanitized = sanitize_error_text(failed.body);
  failure.message = fmt::format(fmt::runtime(kApiError), net::status_line(status), sanitized);
  if (hint) failure.message += fmt::format(fmt::runtime(kRetryAfterMarker), *hint);
  logging::error("[Agent LLM] API error {}: {}", status, sanitized);
  std::optional<std::uint64_t> wait;
  if (hint) wait = std::min<std::uint64_t>(*hint, kMaxRetryAfter.count()) * 1000;
  push_llm_trace(trace, provider, request.model, url, body, status, elapsed_ms(clock, start),
                 trace_response_body_from_text(failed.body), failure.message, wait);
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
