#include "learning/learning_model.hpp"

#include "account/member_gates.hpp"
#include "agent/codex/model.hpp"
#include "ai/correction_client.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "config/store/provider_accessors.hpp"
#include "net/ai_chat.hpp"

namespace total_recall_learning {

namespace {

using Kind = ai::corrector::CorrectorProvider;
namespace catalog = config::llm_catalog;

std::string display(std::string_view id) { return config::get_provider_display_name(id); }

}  // namespace

Result<TotalRecallLearningLlmConfig> resolve_total_recall_learning_llm_config(
    const config::AppConfig& config, const std::optional<std::string>& member_token) {
  const auto selected = config::get_selected_input_assistant_provider(config);
  if (auto kind = member_gates::member_model_notification_type_for_selected_provider(config.auth, selected,
                                                                                      std::nullopt)) {
    return fail(member_gates::member_model_notification_message(*kind));
  }
  const auto id = config::get_input_assistant_provider(config);
  if (!id) return fail(std::string(kNoLearningModel));
  auto kind = Kind::from_str(*id);
  if (!kind) return fail(localized::format_localized("不支持的提供商: {}", "Unsupported provider: {}", kind.error()));
  const catalog::Row& family = catalog::canonical_row(kind->value);
  if (!family.pictures) {
    return fail(std::string(edition::text(
        "当前模型不支持看图学习。请在“语音助手”页面换一个能看图的模型",
        "The current model does not support image learning. Switch to a vision-capable model on the Voice assistant page")));
  }
  if (!family.tool_calls) {
    return fail(
        "The Plinva API key provider does not support Recall learning. Switch to a vision-capable model provider");
  }
  const catalog::Row* own = catalog::find(*id);
  std::string endpoint = config::get_provider_endpoint(config, *id).value_or(own ? catalog::builtin_base(*own) : std::string());
  std::string chosen;
  std::optional<std::string> key;
  const auto model = config::get_input_assistant_model(config, *id);
  const std::string api_key_missing =
      localized::format_localized("请先在“语音助手”页面填写{}的 API Key", "Configure the {} API key on the Voice assistant page first",
                                  display(*id));
  if (family.key == catalog::Key::MemberSession) {
    endpoint = ai_chat::member_agent_completions_url(endpoint, true);
    chosen = model.value_or(std::string(kDefaultLearningMemberModel));
    if (!member_token) return fail(api_key_missing);
    key = member_token;
  } else if (family.wire == catalog::Wire::LocalCodex) {
    chosen = model.value_or(std::string(kDefaultLearningLocalCodexModel));
  } else {
    if (!model) {
      return fail(localized::format_localized("请先在“语音助手”页面配置{}模型", "Configure the {} model on the Voice assistant page first",
                                              display(*id)));
    }
    chosen = *model;
    if (family.key != catalog::Key::None) {
      key = config::get_provider_api_key(config, *id);
      if (!key) return fail(api_key_missing);
    }
  }
  TotalRecallLearningLlmConfig out;
  static_cast<catalog::ModelEndpoint&>(out) =
      config::model_endpoint(config, *id, std::move(endpoint), std::move(chosen), std::move(key));
  if (auto controls = agent::codex_runtime::resolve_input_assistant_local_codex_controls(config, *id, out.model)) {
    out.codex_reasoning_effort = controls->reasoning_effort;
    out.codex_service_tier = controls->service_tier;
  }
  return out;
}

}  // namespace total_recall_learning
