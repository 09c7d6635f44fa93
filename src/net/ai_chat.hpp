#pragma once
// The two provider decisions every model request of the assistant and the
// chat shares: which URL a provider's requests go to, and which members of a
// chat-completions body switch the model's thinking off (or to its lowest
// level); and the output texts of a responses-interface reply. Pure; provider
// ids compare exactly.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ai_correction.hpp"

namespace ai_chat {

// The request URL: the base without its trailing "/" characters, then
// "/messages" (claude), "/models/{model}:generateContent" (gemini: its key
// travels in a header, never in the URL), "/responses" (openai; a base that
// ends in it stays, a "/chat/completions" end is replaced), "/v1/chat/completions"
// (ollama), the MiniMax chat URL, the member agent endpoint (plinva_member),
// or "/chat/completions" unless the base already ends in it.
std::string build_chat_url(std::string_view base, std::string_view provider, std::string_view model);

// The member service's agent endpoint; a blank base is the built-in member API base.
std::string member_agent_completions_url(std::string_view base, bool total_recall);

// Switches thinking off or down by provider id (xai, zhipu, mimo, kimi,
// qwen, ollama, lm_studio, minimax, deepseek, openrouter, volcengine).
void apply_reasoning_controls(nlohmann::json& body, std::string_view provider, std::string_view model);
// "service_tier": "fast" for volcengine with the tier "fast" (trimmed).
void apply_volcengine_service_tier(nlohmann::json& body, std::string_view provider,
                                   const std::optional<std::string>& service_tier);

// The "text" of every "output_text" part of every "message" item of the
// reply's "output", in order.
std::vector<std::string> extract_responses_output_text(const nlohmann::json& reply);

// --- one-shot requests (the model test): a system prompt, one user turn with
// at most one JPEG picture (base64, no data-URL prefix; empty counts as none)

// The responses interface for "openai", chat completions for every other id
// (thinking off, the Volcengine tier, the OpenRouter route; DeepSeek never
// gets the picture).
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
