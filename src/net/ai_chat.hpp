#pragma once
// The provider decisions every model request of the assistant and the chat
// shares, each read from the provider's catalogue row: which URL its requests
// go to, how its key travels, which members of a chat-completions body switch
// the model's thinking off (or to its lowest level); and the readers of a
// responses-interface reply. Pure; provider ids compare exactly, and an id
// the catalogue does not know takes the chat-completions rules.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ai_correction.hpp"
#include "config/llm_catalog.hpp"
#include "net/http_client.hpp"

namespace ai_chat {

// The request URL by the row's rule (`config::llm_catalog::Url`): the base
// without its trailing "/" characters, then "/messages",
// "/models/{model}:generateContent" (the Gemini key travels in a header,
// never in the URL), "/responses" (a base that ends in it stays, a
// "/chat/completions" end is replaced), "/v1/chat/completions", the member
// agent endpoint, or "/chat/completions" unless the base already ends in it.
std::string build_chat_url(std::string_view base, std::string_view provider, std::string_view model);

// The member service's agent endpoint; a blank base is the built-in member API base.
std::string member_agent_completions_url(std::string_view base, bool total_recall);

// Switches thinking off or down the way the switch says; the correction
// requests that switch it the same way use it too.
void apply_thinking_switch(nlohmann::json& body, config::llm_catalog::Thinking thinking, std::string_view model);
// The provider row's thinking switch.
void apply_reasoning_controls(nlohmann::json& body, std::string_view provider, std::string_view model);
// "service_tier": "fast" for a provider with the Ark tiers and the tier "fast" (trimmed).
void apply_volcengine_service_tier(nlohmann::json& body, std::string_view provider,
                                   const std::optional<std::string>& service_tier);
// The route for a provider that routes to upstreams (OpenRouter).
void apply_openrouter_route(nlohmann::json& body, std::string_view provider,
                            const std::optional<config::ai_correction::OpenRouterRoutePreference>& route);

// The key's headers for the provider's wire family: "x-api-key" with the
// Anthropic version (Claude), "x-goog-api-key" (Gemini), else a bearer
// token; none for a blank key.
net::HttpHeaders key_headers(std::string_view provider, const std::optional<std::string>& key);

// The "text" of every "output_text" part of every "message" item of the
// reply's "output", in order.
std::vector<std::string> extract_responses_output_text(const nlohmann::json& reply);
// A responses-interface answer's text: the top "output_text" trimmed when it
// is not blank, else the output texts joined (untrimmed) when they are not blank.
std::optional<std::string> responses_text(const nlohmann::json& reply);

// --- one-shot requests (the model test and the correction): a system prompt,
// one user turn with at most one JPEG picture (base64, no data-URL prefix;
// empty counts as none)

// A responses-interface request of one user message with these content
// parts: "model", "instructions", "input", "max_output_tokens", "store"
// false, and the model family's generation options with thinking at its
// lowest (a reasoning effort, or the temperature).
nlohmann::json build_responses_request(std::string_view model, std::string_view instructions,
                                       nlohmann::json user_parts, std::uint32_t max_tokens, double temperature);

// The responses interface for the providers that speak it, chat completions
// for every other id (thinking off, the Ark tier, the OpenRouter route; a
// provider that takes no pictures never gets it).
nlohmann::json build_openai_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model, std::string_view provider,
                                 const std::optional<std::string>& service_tier,
                                 const std::optional<config::ai_correction::OpenRouterRoutePreference>& route);
nlohmann::json build_claude_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model);
nlohmann::json build_gemini_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model);

// The answer text of a one-shot reply by provider family; nothing when the
// reply has none where the family puts it.
std::optional<std::string> extract_content(const nlohmann::json& reply, std::string_view provider);

struct TokenCounts {
  std::optional<std::uint32_t> prompt;
  std::optional<std::uint32_t> completion;
  std::optional<std::uint32_t> total;
  bool operator==(const TokenCounts&) const = default;
};
// A count only where the reply holds a non-negative integer (its low 32 bits).
TokenCounts extract_tokens(const nlohmann::json& reply, std::string_view provider);

}  // namespace ai_chat
