#pragma once
// The settings page's model test on the local Codex agent: one tiny turn
// that must complete; the reason of a failure goes to the log only.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/account.hpp"

namespace agent::codex_runtime {

inline constexpr std::string_view kModelTestFailureText =
    "Local Codex model test failed. Check the model ID, reasoning effort, network connection, and account access, "
    "then try again";

Status validate_local_codex_model_test_completion(const nlohmann::json& turn);
Status test_local_codex_model(const CodexUse& use, std::string_view model,
                              const std::optional<std::string>& reasoning_effort);

}  // namespace agent::codex_runtime
