#include "ai/corrector.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/ai_presets.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "net/proxy.hpp"
#include "rt/clock.hpp"

namespace ai::corrector {

namespace {

std::uint64_t elapsed_ms(const rt::Clock& clock, rt::TimePoint start) {
  auto d = clock.now() - start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The route as an OpenRouter request takes it, or nothing.
std::optional<OpenRouterRoutePreference> settled_route(const std::optional<OpenRouterRoutePreference>& route) {
  if (!route || !route->mode || !route->provider_tag) return std::nullopt;
  std::string mode = unicode_text::ascii_lower(unicode_text::trim(*route->mode));
  std::string_view tag = unicode_text::trim(*route->provider_tag);
  if ((mode != "only" && mode != "prefer") || tag.empty()) return std::nullopt;
  return OpenRouterRoutePreference{std::move(mode), std::string(tag)};
}

}  // namespace

Corrector::Corrector(Clients clients, std::shared_ptr<net::Network> network, EventEmitter emit)
    : clients_(std::move(clients)), network_(std::move(network)), emit_(std::move(emit)) {}

std::shared_ptr<const CorrectionClient> Corrector::client(CorrectorProvider provider) const {
  return clients_[provider.value];
}

void Corrector::notify_if_auth_expired(const CorrectionError& error) const {
  if (error.kind != CorrectionError::Kind::SessionExpired) return;
  logging::warn("[AI] Auth expired during correction, notifying frontend");
  if (emit_) emit_("auth-expired");
}

TextCorrector::TextCorrector(std::shared_ptr<const Corrector> core, CorrectorProvider provider,
                             CorrectorConfig settings, bool use_function_call)
    : core(std::move(core)),
      config(std::move(settings)),
      system_prompt(use_function_call ? config::ai_correction::kDefaultCorrectionPrompt
                                      : config::ai_correction::kDefaultFormatterPrompt),
      use_function_call(use_function_call),
      provider(provider) {
  config.openrouter_route = provider == CorrectorProvider::OpenRouter ? settled_route(config.openrouter_route) : std::nullopt;
}

AttemptResult TextCorrector::correct_with_provider(std::string_view text, std::stop_token stop) const {
  if (provider == CorrectorProvider::LocalCodex) {
    return correction_error(FailureKind::BadRequest, std::string(kLocalCodexNotSupported));
  }
  std::shared_ptr<const CorrectionClient> client = core ? core->client(provider) : nullptr;
  if (!client) {
    return correction_error(FailureKind::BadRequest,
                            fmt::format("The correction provider {} is not available in this version", provider.as_str()));
  }
  return client->correct(CorrectionRequest{provider, config, system_prompt, text, temperature, max_tokens, timeout_secs,
                                           use_function_call, std::move(stop)});
}

std::expected<CorrectionResult, CorrectionError> TextCorrector::correct(std::string_view text,
                                                                        std::stop_token stop) const {
  if (text.empty()) return CorrectionResult{};
  // Without a core no provider is available: there is nothing to time or retry.
  if (!core) return std::unexpected(std::move(correct_with_provider(text, stop).error()));
  net::Network& network = core->network();
  const rt::Clock& clock = network.clock();
  const rt::TimePoint start = clock.now();
  const std::string_view id = provider.as_str();
  {
    net::ProxyMode mode = network.proxy_mode();
    logging::debug("[AI] correct_start provider={}, model={}, temp={}, max_tokens={}, text_chars={}, proxy_mode={}, "
                   "http_route={}",
                   id, config.model, temperature, max_tokens, unicode_text::count_chars(text), mode.label(),
                   mode.route_label());
  }
  AttemptResult attempt = correct_with_provider(text, stop);
  bool retried = false;
  if (!attempt && is_retryable(attempt.error()) && !stop.stop_requested()) {
    bool automatic = network.proxy_mode().kind == net::ProxyMode::Kind::Auto;
    bool refreshed = automatic ? network.try_refresh_client() : network.refresh_all_clients(false, "requested");
    net::ProxyMode mode = network.proxy_mode();
    logging::warn("[AI] transport_retry provider={} proxy_mode={} http_route={} refreshed_client={} error={}", id,
                  mode.label(), mode.route_label(), refreshed, net::strip_url_from_error(attempt.error().message));
    attempt = correct_with_provider(text, stop);
    retried = true;
  }
  if (!attempt) {
    const std::string& message = attempt.error().message;
    if (attempt.error().failure != FailureKind::ContentRefused) return std::unexpected(std::move(attempt.error()));
    logging::warn("[AI] Content safety filter triggered, returning original text: {}",
                  net::strip_url_from_error(message));
    return CorrectionResult{std::string(text), std::nullopt, elapsed_ms(clock, start), false, message, true};
  }
  if (retried) {
    net::ProxyMode mode = network.proxy_mode();
    logging::info("[AI] transport_recovered provider={} proxy_mode={} http_route={} elapsed_ms={}", id, mode.label(),
                  mode.route_label(), elapsed_ms(clock, start));
  }
  std::string answer = provider.strips_thinking_blocks() ? net::strip_thinking_tags(attempt->text)
                                                         : std::string(unicode_text::trim(attempt->text));
  std::uint64_t duration = elapsed_ms(clock, start);
  if (answer.empty()) {
    logging::warn("[AI] LLM returned empty result, using original text");
    return CorrectionResult{std::string(text), attempt->usage, duration, false, std::string(kEmptyAnswerFallback)};
  }
  if (const auto& u = attempt->usage) {
    logging::info("[AI] Result: *** ({} chars), elapsed={}ms, tokens: in={}/out={}/total={}",
                  unicode_text::count_chars(answer), duration, u->prompt_tokens, u->completion_tokens, u->total_tokens);
  } else {
    logging::info("[AI] Result: *** ({} chars), elapsed={}ms", unicode_text::count_chars(answer), duration);
  }
  return CorrectionResult{std::move(answer), attempt->usage, duration, true, std::nullopt};
}

FallbackCorrection TextCorrector::correct_or_fallback_with_usage(std::string_view text, std::stop_token stop) const {
  auto result = correct(text, std::move(stop));
  if (result) {
    return FallbackCorrection{std::move(result->text), result->corrected, std::move(result->usage),
                              std::move(result->fallback_reason)};
  }
  if (core) core->notify_if_auth_expired(result.error());
  auto failure = net::strip_url_from_error(result.error().message);
  logging::warn("[AI] Failed: {}, using original text", failure);
  return FallbackCorrection{std::string(text), false, std::nullopt, std::move(failure)};
}

}  // namespace ai::corrector
