#pragma once
// The Codex agent's own account: read it, its rate limits, sign out, and
// sign in with a device code. Each call starts its own short-lived child.
// A sign-in ends at the device code's expiry at the latest, and
// `SignIns::cancel_all` ends every sign-in under way, from its first step
// (the search for the agent) on, with its child.
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/app_server.hpp"
#include "agent/codex/discovery.hpp"
#include "base/edition.hpp"
#include "rt/mutex.hpp"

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
// The sign-ins under way, each from its first step on, so that a cancel
// pressed at any moment reaches it: before the device code arrives as well as
// after. The program keeps one for its pages. Thread-safe.
class SignIns {
 public:
  // One sign-in, listed for its life.
  class Entry {
   public:
    explicit Entry(SignIns& list);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::stop_token token() const { return cancel_.get_token(); }
    void cancel() { cancel_.request_stop(); }
    bool cancelled() const { return cancel_.stop_requested(); }

   private:
    SignIns& list_;
    std::stop_source cancel_;
  };

  // Ends every sign-in under way; the number ended.
  int cancel_all();

 private:
  rt::Mutex mutex_;
  std::set<std::stop_source*> open_ GUARDED_BY(mutex_);
};

// `announce` gets the started record (the device code) before the wait; the
// sign-in is listed in `sign_ins` until it ends.
Result<std::string> login_local_codex(const CodexUse& use, SignIns& sign_ins,
                                      const std::function<void(const nlohmann::ordered_json&)>& announce);

}  // namespace agent::codex_runtime
