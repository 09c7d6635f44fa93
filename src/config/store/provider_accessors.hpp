#pragma once
// What the correction, assistant, chat and Codex paths ask the configuration
// about a language-model provider. Pure reads of a configuration copy the
// caller owns: nothing here writes, logs or fails; an unanswerable question
// gives no value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"
#include "config/network_config.hpp"

namespace config {

using llm_catalog::kCustomProviderPrefix;
// Ids that begin with the prefix are the user's own providers.
bool is_custom_provider_id(std::string_view id);

std::optional<std::string> get_provider_endpoint(const config::AppConfig& config, std::string_view id);
std::optional<std::string> get_provider_api_key(const config::AppConfig& config, std::string_view id);
std::optional<std::string> get_provider_model(const config::AppConfig& config, std::string_view id);
bool is_ai_provider_enabled(const config::AppConfig& config, std::string_view id);
std::optional<std::string> get_provider_service_tier(const config::AppConfig& config, std::string_view id);
std::optional<std::string> get_provider_api_version(const config::AppConfig& config, std::string_view id);
std::optional<std::string> get_provider_reasoning_effort(const config::AppConfig& config, std::string_view id);
// (mode "only" or "prefer", provider tag) for an OpenRouter model with a pinned route.
std::optional<std::pair<std::string, std::string>> get_provider_openrouter_route(const config::AppConfig& config,
                                                                                  std::string_view id,
                                                                                  std::string_view model);
// Where a request of `id` goes: the address, model and key its caller
// checked, with the settings' service tier and the route pinned for that model.
llm_catalog::ModelEndpoint model_endpoint(const config::AppConfig& config, std::string_view id, std::string endpoint,
                                          std::string model, std::optional<std::string> api_key);
const char* get_provider_display_name(std::string_view id);
std::optional<std::string> get_selected_input_assistant_provider(const config::AppConfig& config);
std::optional<std::string> get_input_assistant_provider(const config::AppConfig& config);
std::optional<std::string> get_input_assistant_model(const config::AppConfig& config, std::string_view id);
std::string get_local_codex_auth_mode(std::string_view id);
// The correction provider in use, or "disabled".
std::string get_ai_correction_log_provider(const config::AppConfig& config);
ai_correction::LocalCodexProxySettings get_local_codex_proxy_settings(const config::AppConfig& config);
// The text trimmed, or no value when nothing is left.
std::optional<std::string> clone_trimmed_string(std::string value);

// What the configuration holds for a provider, as the catalogue's check
// takes it: whether it is enabled, its endpoint, key and model (`model`
// when given and not blank, else the stored one).
llm_catalog::Settings provider_settings(const config::AppConfig& config, std::string_view id,
                                        const std::optional<std::string>& model = std::nullopt);

// The correction provider id when one is chosen and usable (the on/off
// switches are not looked at).
std::optional<std::string> selected_ai_correction_provider(const config::AppConfig& config);

// The maker's member service, as a speech and as a correction provider.
using llm_catalog::kMemberProviderId;
inline constexpr std::string_view kMemberCorrectionDefaultModel = "plinva-fast";

// The five trigger sources that start the voice assistant (exact, case-sensitive).
bool is_voice_assistant_trigger(std::string_view trigger_source);
// AI correction of voice input is switched on: `ai.correction.enabled` when
// set, else the legacy top-level switch, unset counting as on.
bool ai_correction_enabled(const config::AppConfig& config);
// Voice input recognised and corrected by the member service in one session.
bool is_member_ai_correction_for_input(const config::AppConfig& config, std::string_view trigger_source);
std::string member_correction_model_or_default(const config::AppConfig& config, std::string_view provider);

}  // namespace config
