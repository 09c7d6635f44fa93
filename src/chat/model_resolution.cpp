#include "chat/model_resolution.hpp"

#include <fmt/format.h>

#include "account/member_gates.hpp"
#include "agent/codex/model.hpp"
#include "ai/correction_client.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/app_state.hpp"
#include "config/store/provider_accessors.hpp"

namespace chat::model {

namespace {

using ai::corrector::CorrectorProvider;
using P = CorrectorProvider;
namespace presets = config::ai_correction;

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = unicode_text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The family's public API base, used only when the provider has no endpoint
// of its own: the preset's, else the family's.
std::string builtin_base(std::string_view provider, P family) {
  static const presets::AiProviders kPresets = presets::default_ai_providers();
  if (const auto* slot = presets::find_provider_slot(kPresets, provider); slot && *slot && (*slot)->endpoint) {
    if (!unicode_text::trim(*(*slot)->endpoint).empty()) return *(*slot)->endpoint;
  }
  switch (family.value) {
    case P::Volcengine: return presets::kVolcengineArkBase;
    case P::OpenAI: return presets::kOpenAiBase;
    case P::Zhipu: return presets::kZhipuBase;
    case P::DeepSeek: return presets::kDeepSeekBase;
    case P::Qwen: return presets::kQwenBase;
    case P::Ollama: return presets::kOllamaBase;
    case P::Kimi: return presets::kKimiBase;
    case P::Minimax:
    case P::MinimaxTokenPlan: return presets::kMinimaxChinaBase;
    case P::Siliconflow: return presets::kSiliconflowBase;
    case P::OpenAICompatible: return presets::kOpenAiCompatiblePlaceholderBase;
    case P::OpenRouter: return presets::kOpenRouterBase;
    case P::QuenlarkMember: return std::string(build_info::account_api_base());
    case P::Gemini: return presets::kGeminiBase;
    case P::Claude: return presets::kClaudeBase;
    case P::LmStudio: return presets::kLmStudioBase;
    default: return {};  // local Codex, Azure OpenAI, custom API, the API-key provider
  }
}

std::string builtin_model(P family) {
  switch (family.value) {
    case P::Volcengine: return "doubao-seed-2-0-lite-260428";
    case P::OpenAI: return "gpt-5.4-mini";
    case P::Zhipu: return "glm-5";
    case P::DeepSeek: return "deepseek-v4-flash";
    case P::Qwen: return "qwen3.6-flash";
    case P::Ollama: return "llama3.2";
    case P::LocalCodex: return std::string(agent::codex_runtime::kDefaultModelSpec);
    case P::Kimi: return "kimi-k2.6";
    case P::Minimax:
    case P::MinimaxTokenPlan: return "MiniMax-M3";
    case P::Siliconflow: return "deepseek-ai/DeepSeek-V3.2";
    case P::OpenAICompatible: return "llama-3.3-70b-versatile";
    case P::OpenRouter: return "openai/gpt-4o-mini";
    case P::QuenlarkMember: return "plinva-advanced";
    case P::Gemini: return "gemini-3.5-flash";
    case P::Claude: return "claude-sonnet-4-6";
    case P::AzureOpenAI: return "gpt-4o-mini";
    case P::Mimo:
    case P::MimoTokenPlan: return "mimo-v2.5";
    default: return {};  // custom API, LM Studio, the API-key provider
  }
}

std::string with_name(std::string_view zh, std::string_view en, std::string_view provider) {
  // A provider the table does not know is named by its id, not as "unknown".
  std::string_view name = config::get_provider_display_name(provider);
  if (name == "未知") name = provider;
  return localized::format_localized(zh, en, name);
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
  auto family = CorrectorProvider::from_str(provider);
  return family ? builtin_model(*family) : std::string();
}

Result<ChatLlmConfig> resolve_llm_config_for_provider(const config::AppConfig& config, std::string_view provider,
                                                      const std::optional<std::string>& model_arg,
                                                      const std::optional<std::string>& reasoning_effort,
                                                      const std::optional<std::string>& member_token) {
  if (!config::is_ai_provider_enabled(config, provider)) {
    return fail(with_name("请先在「模型」页面启用 {}", "Enable {} on the Models page first", provider));
  }
  if (auto refusal = membership_refusal(config, provider)) return fail(*refusal);
  auto family = CorrectorProvider::from_str(provider);
  if (!family) return fail(localized::format_localized("不支持的提供商: {}", "Unsupported provider: {}", family.error()));
  if (*family == P::Quenlark) return fail(std::string(kApiKeyProviderRefused));
  const bool local_codex = agent::codex_runtime::is_local_codex_provider(provider);

  ChatLlmConfig out;
  out.base_url = config::get_provider_endpoint(config, provider).value_or(builtin_base(provider, *family));
  if (!local_codex && unicode_text::trim(out.base_url).empty()) {
    return fail(with_name("请先在「模型」页面配置{}的 API Endpoint", "Configure the API endpoint for {} on the Models page first",
                          provider));
  }
  std::string model = trimmed(model_arg)
                          .or_else([&] { return config::get_provider_model(config, provider); })
                          .value_or(builtin_model(*family));
  if (unicode_text::trim(model).empty()) {
    return fail(with_name("请先在「模型」页面配置{}模型", "Configure the model for {} on the Models page first", provider));
  }
  if (local_codex || *family == P::LmStudio || *family == P::Ollama) {
    out.api_key = std::nullopt;
  } else if (*family == P::QuenlarkMember) {
    out.api_key = trimmed(member_token);
    if (!out.api_key) return fail(std::string(kMemberSignIn));
  } else {
    out.api_key = config::get_provider_api_key(config, provider);
    if (!out.api_key) {
      return fail(with_name("请先在「模型」页面配置{}的 API Key", "Configure the API key for {} on the Models page first",
                            provider));
    }
  }
  if (local_codex) {
    namespace codex = agent::codex_runtime;
    auto [model_part, spec_effort] = codex::parse_local_codex_model_spec(model);
    out.model = std::move(model_part);
    std::optional<std::string> chosen;
    if (reasoning_effort) chosen = codex::normalize_local_codex_reasoning_effort(*reasoning_effort);
    out.codex_reasoning_effort = chosen ? chosen : spec_effort;
    if (!out.codex_reasoning_effort) out.codex_reasoning_effort = std::string(codex::kDefaultEffort);
    out.codex_service_tier = codex::priority_service_tier_for_model(out.model);
  } else {
    out.model = std::move(model);
  }
  if (auto route = config::get_provider_openrouter_route(config, provider, out.model)) {
    out.openrouter_route = config::ai_correction::OpenRouterRoutePreference{route->first, route->second};
  }
  out.service_tier = config::get_provider_service_tier(config, provider);
  out.codex_auth_mode = config::get_local_codex_auth_mode(provider);
  out.codex_proxy = config::get_local_codex_proxy_settings(config);
  out.provider = std::string(provider);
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
    if (*provider == "codex") *provider = "local_codex";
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
