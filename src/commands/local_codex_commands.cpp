#include "commands/local_codex_commands.hpp"

#include <nlohmann/json.hpp>

#include "agent/codex/account.hpp"
#include "agent/codex/discovery.hpp"
#include "agent/codex/model_test.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "config/store/lab_gates.hpp"
#include "config/store/provider_accessors.hpp"
#include "platform/shell.hpp"

namespace local_codex_commands {
namespace {

namespace codex = agent::codex_runtime;

// The gate, the configuration directory, the mode and the proxy: what every
// use of the agent needs before anything starts.
Result<codex::CodexUse> prepare(Call& call) {
  auto mode_arg = call.optional_arg<std::string>("authMode");
  const std::string mode = config::llm_catalog::normalize_local_codex_auth_mode(mode_arg.value_or(""));
  if (mode == "managed" && !config::managed_codex_sign_in_available(call.state())) {
    return fail(std::string(kManagedUnavailable));
  }
  COMMAND_TRY(dir, config::get_config_dir());
  codex::CodexUse use;
  use.spawn.auth_mode = mode;
  use.spawn.base_dir = *dir;
  use.spawn.proxy =
      call.state().config->with([](const config::AppConfig& c) { return config::get_local_codex_proxy_settings(c); });
  return use;
}

Result<Answer> probe(Call& call) {
  COMMAND_TRY(use, prepare(call));
  return Answer::json_text(codex::probe_local_codex_runtime(use->spawn, use->discovery).serialize());
}

Result<Answer> json_or_error(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Answer::json_text(std::move(*r));
}

}  // namespace

Result<Answer> start_local_codex_runtime_probe(Call& call) { return probe(call); }
Result<Answer> check_local_codex_runtime(Call& call) { return probe(call); }

Result<Answer> get_local_codex_account(Call& call) {
  COMMAND_TRY(use, prepare(call));
  return json_or_error(codex::read_local_codex_account(*use));
}

Result<Answer> get_local_codex_rate_limits(Call& call) {
  COMMAND_TRY(use, prepare(call));
  return json_or_error(codex::read_local_codex_rate_limits(*use));
}

Result<Answer> logout_local_codex(Call& call) {
  COMMAND_TRY(use, prepare(call));
  return json_or_error(codex::logout_local_codex(*use));
}

Result<Answer> start_local_codex_login(Call& call) {
  COMMAND_TRY(use, prepare(call));
  platform::Shell* app = call.app();
  const auto& sign_ins = call.services().codex_sign_ins;
  if (!sign_ins) return fail(std::string(commands::kAppNotReady));
  return json_or_error(codex::login_local_codex(*use, *sign_ins, [app](const nlohmann::ordered_json& record) {
    if (app) (void)platform::emit_json_text(*app, codex::kLoginStartedEvent, record.dump());
  }));
}

Result<Answer> cancel_local_codex_login(Call& call) {
  const auto& sign_ins = call.services().codex_sign_ins;
  return Answer::unsigned_integer(static_cast<std::uint64_t>(sign_ins ? sign_ins->cancel_all() : 0));
}

Result<Answer> test_local_codex_model(Call& call) {
  const std::string model = call.arg<std::string>("model");
  auto effort = call.optional_arg<std::string>("reasoningEffort");
  (void)call.optional_arg<std::string>("serviceTier");  // the tier follows the model
  COMMAND_TRY(use, prepare(call));
  if (auto s = codex::test_local_codex_model(*use, model, effort); !s) return fail(s.error());
  return Answer::none();
}

}  // namespace local_codex_commands
