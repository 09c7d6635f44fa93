#pragma once
// The request switches that differ between model families: reasoning models
// get an effort instead of a temperature, thinking is switched off in each
// family's own way, OpenRouter routes to a chosen upstream, MiniMax takes its
// output limit under another key. Pure: each takes a model name or a request
// body (edited in place) and never fails. Also the one check of a model id
// that goes into a request path.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/ai_correction.hpp"

namespace net {

using OpenRouterRoutePreference = config::ai_correction::OpenRouterRoutePreference;

// Adds or changes "provider" for a route of mode "prefer" or "only" with a tag.
void apply_openrouter_route(nlohmann::json& body, const std::optional<OpenRouterRoutePreference>& route);
// Sets "reasoning" to the lowest effort the body's model accepts.
void disable_openrouter_reasoning(nlohmann::json& body);
// Sets "thinking" disabled and removes "reasoning_content".
void disable_deepseek_thinking(nlohmann::json& body);

bool is_openai_reasoning_model(std::string_view model);
// "none", "minimal" or "high".
std::string_view openai_reasoning_effort_for_disabled_mode(std::string_view model);
// Reasoning models: no "temperature", "reasoning" with the effort and "text"
// with low verbosity; other models: "temperature".
void apply_openai_responses_generation_config(nlohmann::json& body, std::string_view model, std::string_view effort,
                                              double temperature);

// The base without its trailing "/" characters and then "/chat/completions",
// unless it already ends in it: the URL of every chat-completions service.
std::string chat_completions_url(std::string_view base);
// The same rule, under the name the MiniMax requests know it by.
std::string minimax_chat_completions_url(std::string_view base);
// The base without its trailing "/" characters, then "/responses" unless it
// ends in it; a "/chat/completions" end is replaced.
std::string responses_url(std::string_view base);
// "service_tier": "fast" for the tier "fast" (trimmed, exact).
void apply_fast_service_tier(nlohmann::json& body, const std::optional<std::string>& tier);
// "max_tokens" becomes "max_completion_tokens"; thinking off for MiniMax-M3;
// the temperature held to 0.0..2.0.
void apply_minimax_chat_parameters(nlohmann::json& body, std::string_view model);

// The "thinkingConfig" object for the model.
nlohmann::json gemini_thinking_config_for_model(std::string_view model);
double gemini_effective_temperature_for_model(std::string_view model, double requested);
std::uint32_t gemini_effective_max_output_tokens_for_model(std::string_view model, std::uint32_t requested);

std::optional<std::string_view> xai_reasoning_effort_for_lowest_mode(std::string_view model);

// A model id as it goes into a request path: "." and ".." segments (which
// would move the request to another resource) are refused, every other
// segment is percent-encoded; "/" between segments stays.
Result<std::string> model_id_path(std::string_view model);

}  // namespace net
