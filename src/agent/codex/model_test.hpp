#pragma once
// The settings page's model test on the local Codex agent: one tiny turn
// that must complete; the reason of a failure goes to the log only, the user
// gets one text in the edition's language.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/account.hpp"
#include "base/edition.hpp"

namespace agent::codex_runtime {

inline constexpr std::string_view kModelTestFailureText = edition::text(
    "本机 Codex 模型测试失败，请检查模型 ID、推理强度、网络连接和账号权限后重试",
    "Local Codex model test failed. Check the model ID, reasoning effort, network connection, and account access, "
    "then try again");
// The agent started but gave no answer before its time-out.
inline constexpr std::string_view kModelTestNoAnswerText = edition::text(
    "本机 Codex 模型测试未在限定时间内收到回复，请检查网络连接和账号权限后重试",
    "Local Codex model test got no answer in time. Check the network connection and account access, then try again");

Status validate_local_codex_model_test_completion(const nlohmann::json& turn);
Status test_local_codex_model(const CodexUse& use, std::string_view model,
                              const std::optional<std::string>& reasoning_effort);

}  // namespace agent::codex_runtime
