#pragma once
// The Codex agent's own account: read it, its rate limits, sign out, and
// sign in with a device code. Each call starts its own short-lived child.
// A sign-in ends at the device code's expiry at the latest, and
// `cancel_local_codex_logins` ends every sign-in under way, from its first
// step (the search for the agent) on, with its child.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/app_server.hpp"
#include "agent/codex/discovery.hpp"
#include "base/edition.hpp"

namespace agent::codex_runtime {

inline constexpr std::chrono::minutes kLoginOverallLimit{15};  // a device code's life
inline constexpr std::string_view kLoginStartedEvent = "local-codex-login-started";
inline constexpr std::string_view kLoginCancelledText = edition::text("Codex 登录已取消", "The Codex sign-in was cancelled");
inline constexpr std::string_view kLoginExpiredText =
    edition::text("Codex 登录已超时，请重新开始", "The Codex sign-in timed out. Start it again");

struct LocalCodexAccountStatus {
  bool available = true;
  bool signed_in = false;
  bool requires_openai_auth = false;
  std::optional<std::string> account_type, email, plan_type;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct LocalCodexLoginStarted {
  std::string auth_mode;
  std::string login_type;
  std::optional<std::string> login_id, auth_url, verification_url, user_code;
  nlohmann::ordered_json to_json() const;
};

LocalCodexAccountStatus parse_account_status(const nlohmann::json& result);
Result<LocalCodexLoginStarted> parse_login_started(std::string_view auth_mode, const nlohmann::json& result);

// One use of the agent: the command found, the child started and shaken
// hands with, then `body`, then the close, whatever happened.
struct CodexUse {
  SpawnOptions spawn;
  DiscoveryEnv discovery;
  rt::Duration login_limit = kLoginOverallLimit;
};
Result<nlohmann::json> with_codex_client(const CodexUse& use,
                                         const std::function<Result<nlohmann::json>(CodexAppServerClient&)>& body);

// The records as JSON texts for the page.
Result<std::string> read_local_codex_account(const CodexUse& use);
Result<std::string> read_local_codex_rate_limits(const CodexUse& use);
Result<std::string> logout_local_codex(const CodexUse& use);
// `announce` gets the started record (the device code) before the wait.
Result<std::string> login_local_codex(const CodexUse& use,
                                      const std::function<void(const nlohmann::ordered_json&)>& announce);
// Ends every sign-in under way; the number ended.
int cancel_local_codex_logins();

}  // namespace agent::codex_runtime
