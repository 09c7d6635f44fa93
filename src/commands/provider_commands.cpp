#include "commands/provider_commands.hpp"

#include "chat/model_test.hpp"

#include "ai/commands.hpp"
#include "commands/encoding.hpp"
#include "commands/services.hpp"
#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"
#include "config/store/app_state.hpp"
#include "config/store/asr_accessors.hpp"
#include "config/store/lab_gates.hpp"
#include "config/text.hpp"
#include "base/logging.hpp"
#include "recording/recording_context.hpp"
#include "shell/ui_utils.hpp"

using config::has_lab_feature_grant;
using config::selectable_asr_providers;

namespace provider_commands {

const std::vector<std::string_view>& ai_provider_catalogue() {
  static const std::vector<std::string_view> kProviders = [] {
    std::vector<std::string_view> ids;
    for (const auto& row : config::llm_catalog::rows()) {
      if (row.offered) ids.push_back(row.id);
    }
    return ids;
  }();
  return kProviders;
}

Result<Answer> get_available_ai_providers(Call& call) {
  std::vector<std::string> available;
  for (std::string_view id : ai_provider_catalogue()) {
    if (config::local_codex_provider_available(call.state(), id)) available.emplace_back(id);
  }
  return Answer::json_text(commands::encoding::text_list(available));
}

Result<Answer> get_available_asr_providers(Call& call) {
  return Answer::json_text(commands::encoding::text_list(selectable_asr_providers(call.state())));
}

Result<Answer> check_ai_correction_status(Call& call) {
  // Only the top-level switch of older files counts here, as read.
  auto enabled = call.state().config->with([](const config::AppConfig& c) { return c.legacy.enable_ai_correction; });
  return Answer::boolean(enabled.value_or(true));
}

Result<Answer> test_ai_correction(Call& call) {
  auto report = ai::commands::test_ai_correction(call.services().corrector, call.state(),
                                                 call.arg<config::AppConfig>("config"),
                                                 call.optional_arg<std::string>("testText"));
  if (!report) return fail(report.error());
  return Answer::string(*report);
}

Result<Answer> test_ai_chat(Call& call) {
  auto recording = call.recording_app();
  // The membership card is not awaited: the command answers while it shows,
  // as a job of the shell's runtime, which ends before the shell does.
  chat::model_test::MemberNotice show_member_notice = [app = recording ? *recording : nullptr](std::string_view kind) {
    if (!app || !app->shell) return;
    app->shell->runtime().post("member-notice", [app, type = std::string(kind)] {
      if (auto shown = ui_utils::show_notification_window(*app->shell, type, std::nullopt, app->aux_time()); !shown) {
        logging::warn("[Test AI Chat] Failed to show member notification: {}", shown.error());
      }
    });
  };
  auto answer = chat::model_test::test_ai_chat(call.arg<config::AppConfig>("config"), call.state().session_token->get(),
                                               call.state().skills->get(), call.arg<std::string>("context"),
                                               call.arg<std::string>("question"), nullptr, show_member_notice);
  if (!answer) return fail(answer.error());
  return Answer::string(*answer);
}

Result<Answer> list_openrouter_model_endpoints(Call& call) {
  auto endpoints = ai::commands::list_openrouter_model_endpoints(call.state(), call.arg<std::string>("model"));
  if (!endpoints) return fail(endpoints.error());
  return Answer::json_text(std::move(*endpoints));
}

}  // namespace provider_commands
