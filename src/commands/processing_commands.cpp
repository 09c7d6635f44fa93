#include "commands/processing_commands.hpp"

#include "account/membership_commands.hpp"
#include "asr/onnx_adapter.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"
#include "platform/shell.hpp"
#include "processing/benchmark.hpp"
#include "processing/member_failure.hpp"
#include "processing/retry.hpp"
#include "shell/ui_utils.hpp"

namespace processing_commands {

Result<Answer> retry_transcription(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  processing::RetryHooks hooks;
  hooks.corrector = call.services().corrector;
  return commands::none_or(processing::retry_transcription(**app, hooks, call.arg<std::string>("recordId")));
}

Result<Answer> test_asr_performance(Call& call) {
  config::AppState& state = call.state();
  processing::BenchmarkServices services;
  if (const auto& parts = call.services().parts) services.local = parts->onnx_adapter();
  services.member_token = [&state] { return membership_commands::require_token(state); };
  auto recording = call.recording_app();
  services.member_sign_in_required = [shell = call.app(), app = recording ? *recording : nullptr] {
    if (app) {
      const processing::MemberCard card = processing::sign_in_card();
      processing::announce_session_gone(*app, card);
      // Not awaited: the card waits on its window while the command answers.
      // On the application's task set, so that nothing outlives the shell.
      app->tasks.spawn("login-notice", [app, card](std::stop_token) { processing::show_member_card(*app, card); });
      return;
    }
    if (!shell) return;
    (void)platform::emit_json_text(*shell, "auth-expired", "null");
    (void)ui_utils::show_notification_window(*shell, "member-login-required", std::nullopt);
  };
  auto result = processing::test_asr_performance(call.arg<config::AppConfig>("config"), services);
  if (!result) return fail(result.error());
  return Answer::string(*result);
}

}  // namespace processing_commands
