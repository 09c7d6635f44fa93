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
  return commands::none_or(processing::retry_transcription(**app, processing::RetryServices(call.services().corrector, call.services().cloud),
                                                           call.arg<std::string>("recordId")));
}

namespace {

// The benchmark with the signed-in session of the program, which asks for a
// sign-in where the member service needs one.
class ProgramBenchmark final : public processing::BenchmarkServices {
 public:
  ProgramBenchmark(config::AppState& state, platform::Shell* shell, recording::AppHandle app)
      : state_(state), shell_(shell), app_(std::move(app)) {}

  Result<std::string> member_token() const override { return membership_commands::require_token(state_); }
  void member_sign_in_required() const override {
    if (app_) {
      const processing::MemberCard card = processing::sign_in_card();
      processing::announce_session_gone(*app_, card);
      // Not awaited: the card waits on its window while the command answers,
      // as a job of the shell's runtime, which ends before the shell does.
      if (app_->shell) {
        app_->shell->runtime().post("login-notice", [app = app_, card] { processing::show_member_card(*app, card); });
      }
      return;
    }
    if (!shell_) return;
    (void)platform::emit_json_text(*shell_, "auth-expired", "null");
    (void)ui_utils::show_notification_window(*shell_, "member-login-required", std::nullopt);
  }

 private:
  config::AppState& state_;
  platform::Shell* shell_;
  recording::AppHandle app_;
};

}  // namespace

Result<Answer> test_asr_performance(Call& call) {
  auto recording = call.recording_app();
  ProgramBenchmark services(call.state(), call.app(), recording ? *recording : nullptr);
  services.cloud = call.services().cloud;
  if (const auto& parts = call.services().parts) services.local = parts->onnx_adapter();
  auto result = processing::test_asr_performance(call.arg<config::AppConfig>("config"), services);
  if (!result) return fail(result.error());
  return Answer::string(*result);
}

}  // namespace processing_commands
