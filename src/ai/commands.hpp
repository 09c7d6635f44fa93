#pragma once
// The bodies of the correction core's front-end commands: the settings
// page's correction test ("test_ai_correction") and the listing of the
// upstream providers that serve one OpenRouter model
// ("list_openrouter_model_endpoints"). Both block their task for one request
// at most and change nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/corrector.hpp"
#include "base/edition.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"

namespace ai::commands {

// A dictated sentence with something to correct, in the edition's language.
inline constexpr std::string_view kDefaultTestText = edition::text(
    "AI语音输入法比打字快4倍，AI对话、AI编程、文档创作、聊天回复，所有应用都支持语音输入",
    "um so AI voice input is like four times faster than typing and it works in every app for AI chat coding "
    "writing documents and replying to messages");
inline constexpr std::string_view kMemberSignInRequired =
    edition::text("所选模型需要会员，请先登录。", "The selected model requires membership. Please sign in to continue.");

// The member gate: the refusal text for the member provider id and model, or
// nothing when the membership covers the model. Supplied by the account
// subsystem; without it only a missing sign-in (no `auth` record) is refused.
using MemberGate = std::function<std::optional<std::string>(
    const std::optional<config::AuthState>& auth, std::string_view provider_id, std::string_view model)>;

// Corrects `test_text` (blank or absent: the built-in text) with the provider
// the given configuration selects and its client in `core`, with the user's
// prompt context, and answers with a report; every failure is one user
// message. Reads the session token and the skills of `state`.
Result<std::string> test_ai_correction(std::shared_ptr<const corrector::Corrector> core,
                                       const config::AppState& state, const config::AppConfig& config,
                                       const std::optional<std::string>& test_text, const MemberGate& member_gate = {});

// The OpenRouter endpoints of `model` as a JSON array, with the endpoint and
// key of the saved configuration.
Result<std::string> list_openrouter_model_endpoints(const config::AppState& state, std::string_view model);

}  // namespace ai::commands
