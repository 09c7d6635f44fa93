#pragma once
// The local Codex agent's commands of the settings page: the runtime probe,
// its account (read, rate limits, sign-out, device-code sign-in and its
// cancel) and the model test. Every call starts its own child.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace local_codex_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kManagedUnavailable = "Codex authorization is not available yet";

Result<Answer> start_local_codex_runtime_probe(Call& call);
Result<Answer> check_local_codex_runtime(Call& call);
Result<Answer> get_local_codex_account(Call& call);
Result<Answer> get_local_codex_rate_limits(Call& call);
Result<Answer> logout_local_codex(Call& call);
Result<Answer> start_local_codex_login(Call& call);
Result<Answer> cancel_local_codex_login(Call& call);
Result<Answer> test_local_codex_model(Call& call);

}  // namespace local_codex_commands
