#pragma once
// Which model answers the chat, found before anything is sent: the page's
// choice (or the saved chat selection) checked against the provider's
// settings and turned into one complete request configuration, or the one
// sentence that says what is missing. And the chat's access gate.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"
#include "config/network_config.hpp"

namespace config {
struct AppState;
}

namespace chat::model {

// Where the chat's requests go, and what the local Codex agent takes instead.
struct ChatLlmConfig : config::llm_catalog::ModelEndpoint {
  bool is_local_codex = false;
  std::optional<std::string> codex_reasoning_effort;
  std::optional<std::string> codex_service_tier;
  std::string codex_auth_mode = "system";
  config::ai_correction::LocalCodexProxySettings codex_proxy;
};

inline constexpr std::string_view kSelectProvider = "Please select a chat model provider";
inline constexpr std::string_view kNotConfigured =
    "Chat model is not configured. Please select a model on the Chat page";
inline constexpr std::string_view kSetToNone = "Chat model is set to None. Please select a model on the Chat page";
inline constexpr std::string_view kApiKeyProviderRefused = config::llm_catalog::kNoToolCallsText;
inline constexpr std::string_view kMemberSignIn = config::llm_catalog::kMemberSignInText;

// The page's overrides (provider, model, reasoning effort), else the saved
// chat selection; `member_token` is the signed-in session's token.
Result<ChatLlmConfig> resolve_chat_llm_config_from_app_config(const config::AppConfig& config,
                                                              const std::optional<std::string>& provider,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<std::string>& reasoning_effort,
                                                              const std::optional<std::string>& member_token);

// The checks of one provider, in order: enabled, membership, known family,
// not the API-key provider, endpoint, model, key.
Result<ChatLlmConfig> resolve_llm_config_for_provider(const config::AppConfig& config, std::string_view provider,
                                                      const std::optional<std::string>& model,
                                                      const std::optional<std::string>& reasoning_effort,
                                                      const std::optional<std::string>& member_token);

// The built-in model of a provider id's family; empty when it has none or the
// id is unknown.
std::string default_chat_model_for_provider(std::string_view provider);

// A signed-in member (a non-empty session token) whose chat application was
// submitted and approved. Takes the two locks one after the other.
bool chat_feature_available(config::AppState& state);
// The gate's refusal.
std::string_view chat_not_open_text();

}  // namespace chat::model
