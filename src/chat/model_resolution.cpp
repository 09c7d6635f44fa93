#include "chat/model_resolution.hpp"

#include <fmt/format.h>

#include "account/member_gates.hpp"
#include "agent/codex/model.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/store/app_state.hpp"
#include "config/store/provider_accessors.hpp"

namespace chat::model {

namespace {

namespace catalog = config::llm_catalog;

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = unicode_text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The membership card's text when the member provider is blocked.
std::optional<std::string> membership_refusal(const config::AppConfig& config, std::string_view provider) {
  auto kind = member_gates::member_model_notification_type_for_selected_provider(config.auth, std::string(provider),
                                                                                  std::nullopt);
  if (!kind) return std::nullopt;
  return member_gates::member_model_notification_message(*kind);
}

}  // namespace

std::string default_chat_model_for_provider(std::string_view provider) {
  return std::string(catalog::family_model_of(provider));
}

Result<ChatLlmConfig> resolve_llm_config_for_provider(const config::AppConfig& config, std::string_view provider,
                                                      const std::optional<std::string>& model_arg,
                                                      const std::optional<std::string>& reasoning_effort,
                                                      const std::optional<std::string>& member_token) {
  const catalog::Row* row = catalog::find(provider);
  auto ready = catalog::validate(row, provider, config::provider_settings(config, provider, trimmed(model_arg)),
                                 member_token);
  // The membership card speaks after the switch and before the other checks.
  if (!ready && ready.error().kind == catalog::Problem::Kind::Disabled) return fail(std::move(ready.error().message));
  if (auto refusal = membership_refusal(config, provider)) return fail(*refusal);
  if (!ready) return fail(std::move(ready.error().message));
  const bool local_codex = row->wire == catalog::Wire::LocalCodex;

  ChatLlmConfig out;
  std::string model;
  if (local_codex) {
    namespace codex = agent::codex_runtime;
    auto [model_part, spec_effort] = codex::parse_local_codex_model_spec(ready->model);
    model = std::move(model_part);
    std::optional<std::string> chosen;
    if (reasoning_effort) chosen = codex::normalize_local_codex_reasoning_effort(*reasoning_effort);
    out.codex_reasoning_effort = chosen ? chosen : spec_effort;
    if (!out.codex_reasoning_effort) out.codex_reasoning_effort = std::string(codex::kDefaultEffort);
    out.codex_service_tier = codex::priority_service_tier_for_model(model);
  } else {
    model = std::move(ready->model);
  }
  static_cast<catalog::ModelEndpoint&>(out) =
      config::model_endpoint(config, provider, std::move(ready->endpoint), std::move(model), std::move(ready->api_key));
  out.codex_auth_mode = config::get_local_codex_auth_mode(provider);
  out.codex_proxy = config::get_local_codex_proxy_settings(config);
  out.is_local_codex = local_codex;
  return out;
}

Result<ChatLlmConfig> resolve_chat_llm_config_from_app_config(const config::AppConfig& config,
                                                              const std::optional<std::string>& provider_arg,
                                                              const std::optional<std::string>& model_arg,
                                                              const std::optional<std::string>& reasoning_effort,
                                                              const std::optional<std::string>& member_token) {
  std::optional<std::string> provider = trimmed(provider_arg);
  if (provider) {
    *provider = unicode_text::ascii_lower(*provider);
    // The aliases of the local agent's record are asked as that record.
    if (const auto* row = catalog::find(*provider); row && row->alias) *provider = catalog::id_of(row->family);
  }
  std::optional<std::string> model = trimmed(model_arg);
  if (provider) return resolve_llm_config_for_provider(config, *provider, model, reasoning_effort, member_token);
  if (model) return fail(std::string(kSelectProvider));

  const config::ai_correction::ChatModelSettings* chat =
      config.ai && config.ai->chat ? &*config.ai->chat : nullptr;
  std::optional<std::string> selected = chat ? trimmed(chat->provider) : std::nullopt;
  if (!selected) return fail(std::string(kNotConfigured));
  if (*selected == "none") return fail(std::string(kSetToNone));
  if (auto refusal = membership_refusal(config, *selected)) return fail(*refusal);
  return resolve_llm_config_for_provider(config, *selected, chat->model, chat->reasoning_effort, member_token);
}

bool chat_feature_available(config::AppState& state) {
  const bool signed_in = state.session_token->with(
      [](const std::optional<std::string>& token) { return token && !token->empty(); });
  if (!signed_in) return false;
  return state.config->with([](const config::AppConfig& c) {
    return c.chat && c.chat->application_submitted_at && c.chat->application_status == "approved";
  });
}

std::string_view chat_not_open_text() {
  return edition::text("聊天功能尚未开放", "Chat is not open for this account yet");
}

}  // namespace chat::model
