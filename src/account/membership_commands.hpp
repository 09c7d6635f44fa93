#pragma once
// The client of the maker's account service and the commands built on it:
// the session token in memory and in the secret store, the authorised reads
// (profile, membership, usage, feature grants), the identity link, sign-out,
// the browser and WeChat sign-in flows, the feature applications, and the
// records the service and the front end exchange.
//
// Every request goes through the shared HTTP client; the base URL comes from
// `account_settings`. Failures reach the front end as one fixed sentence per
// request and failure kind, or as "NOT_LOGGED_IN" / "AUTH_EXPIRED"; the
// service's own bodies appear only in the log, with tokens, codes and user
// ids masked.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "config/membership.hpp"
#include "net/http_client.hpp"

namespace config {
struct AppConfig;
struct AppState;
}  // namespace config
namespace platform {
class Shell;
}
namespace secure_storage {
class TokenStore;
}
namespace pending_sign_ins {
class PendingSignIns;
}
namespace account_settings {
class Account;
}

namespace membership_commands {

// --- Texts ---

inline constexpr std::string_view kNotLoggedIn = "NOT_LOGGED_IN";
// No token yet while the sign-in of a previous run waits for the secret store.
inline constexpr std::string_view kSignInWaiting = "SIGN_IN_WAITING";
inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
inline constexpr std::string_view kLoginFailedLaterZh = "登录失败，请稍后重试";
inline constexpr std::string_view kLoginFailedNetworkZh = "登录失败，请检查网络后重试";
inline constexpr std::string_view kLoginFailedLater =
    edition::text(kLoginFailedLaterZh, "Login failed. Please try again later");
inline constexpr std::string_view kLoginFailedNetwork =
    edition::text(kLoginFailedNetworkZh, "Login failed. Check your network and try again");
// The account service answered and turned the sign-in down (401 or 403):
// neither the network nor a later try is the remedy.
inline constexpr std::string_view kSignInRefused =
    edition::text("账户服务拒绝了这次登录，请换一个账户登录或联系客服",
                  "The account service refused this sign-in. Sign in with another account or contact support");
inline constexpr std::string_view kGoogleUnavailable =
    edition::text("Google 登录暂时不可用，请稍后重试", "Google login is temporarily unavailable. Please try again later");
inline constexpr std::string_view kGoogleOnlyInternational =
    edition::text("Google 登录仅在 Plinva 国际版中提供", "Google login is only available in the Plinva international edition");
inline constexpr std::string_view kGoogleExpired =
    edition::text("Google 登录已过期，请重新登录", "Google login expired. Please sign in again");
inline constexpr std::string_view kGoogleFailed = edition::text("Google 登录失败，请重试", "Google login failed. Please try again");
inline constexpr std::string_view kGoogleCallbackMissingData = edition::text(
    "Google 登录回调缺少授权信息，请重试", "Google login callback is missing authorization data. Please try again");
inline constexpr std::string_view kInvalidCallback = edition::text("登录回调无效", "Invalid login callback");
inline constexpr std::string_view kInvalidCallbackConfiguration =
    edition::text("登录回调配置无效", "Invalid login callback configuration");
inline constexpr std::string_view kStateVerificationFailed =
    edition::text("登录状态校验失败，请重新登录", "Login state verification failed. Please sign in again");
inline constexpr std::string_view kDeepLinkReadFailed =
    edition::text("读取登录回调失败，请重试", "Failed to read login callback. Please try again");
inline constexpr std::string_view kAuthorizeLinkNetwork = edition::text(
    "获取授权链接失败，请检查网络后重试", "Failed to get authorization link. Check your network and try again");
inline constexpr std::string_view kAuthorizeLinkLater =
    edition::text("获取授权链接失败，请稍后重试", "Failed to get authorization link. Please try again later");
inline constexpr std::string_view kLoginStatusNetwork = edition::text(
    "查询登录状态失败，请检查网络后重试", "Failed to check login status. Check your network and try again");
inline constexpr std::string_view kLoginStatusLater =
    edition::text("查询登录状态失败，请稍后重试", "Failed to check login status. Please try again later");

// Source tags of the identity link.
inline constexpr std::string_view kSourceStartup = "desktop_startup";
inline constexpr std::string_view kSourceWechat = "desktop_login";
inline constexpr std::string_view kSourceGoogleCallback = "desktop_login_google";
inline constexpr std::string_view kSourceGoogleHandoff = "desktop_login_google_browser_handoff";

// The platform name the account service is told.
inline constexpr std::string_view kPlatform = "linux";

// The callback link the browser sign-in ends on: "<scheme>://auth/callback".
inline constexpr std::string_view kCallbackHost = "auth";
inline constexpr std::string_view kCallbackPath = "/callback";

// --- Records ---

// The profile handed to callers: `id` and `displayName` always set (the empty
// text when the service sent none), `avatarUrl` null when absent.
using UserProfile = config::UserProfile;
// The membership exactly as the service sent it.
using MembershipInfo = config::MembershipInfo;

struct UserMeProfile {
  std::string id;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
};
struct UserMeResponse {
  UserMeProfile user;
};

// Numbers are kept as the service wrote them.
struct SpeechUsage {
  std::optional<config::json::Node> usedMinutes;
  std::optional<config::json::Node> quotaMinutes;
  std::optional<bool> isUnlimited;
};
struct AssistantUsage {
  std::optional<config::json::Node> usedCredits;
  std::optional<config::json::Node> creditQuota;
  std::optional<bool> isUnlimited;
};
struct UsageInfo {
  std::optional<SpeechUsage> speech;
  std::optional<AssistantUsage> assistant;
  std::optional<std::string> resetDate;
};

struct FeatureGrantsResponse {
  std::vector<std::string> enabledFeatures;  // empty when the key is absent
};

struct GoogleDesktopStartResult {
  std::string state;
  std::optional<double> expiresInSeconds;
};
struct GoogleAuthorizeResult {
  std::string url;
  std::string state;
};
struct WechatAuthorizeResult {
  std::string url;
  std::string state;
};
struct PollUser {
  std::string id;
};
// Both flows' poll record, handed on unchanged.
struct WechatPollResult {
  std::string status;
  std::optional<std::string> code;
  std::optional<PollUser> user;
  std::optional<std::string> error;
};
struct WechatExchangeResult {
  std::string token;
  PollUser user;
};
struct SupabaseExchangeResult {
  std::string token;
  UserProfile user;
  MembershipInfo membership;
};
struct ApiErrorBody {
  std::optional<std::string> error;
};

// The answer of every sign-in. `sessionPersisted` is false when the desktop's
// secret store refused the token: the sign-in then holds for this run only.
struct AuthSessionView {
  UserProfile user;
  MembershipInfo membership;
  bool sessionPersisted = true;
};

// The application record of both features (total recall and chat).
struct TotalRecallApplicationAccess {
  std::string status;
  bool allowed = false;
  std::optional<std::string> submittedAt;
  std::optional<std::string> reviewedAt;
};
struct TotalRecallApplicationErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

const config::record::Record<UserMeProfile>& describe(config::record::Tag<UserMeProfile>);
const config::record::Record<UserMeResponse>& describe(config::record::Tag<UserMeResponse>);
const config::record::Record<SpeechUsage>& describe(config::record::Tag<SpeechUsage>);
const config::record::Record<AssistantUsage>& describe(config::record::Tag<AssistantUsage>);
const config::record::Record<UsageInfo>& describe(config::record::Tag<UsageInfo>);
const config::record::Record<FeatureGrantsResponse>& describe(config::record::Tag<FeatureGrantsResponse>);
const config::record::Record<GoogleDesktopStartResult>& describe(config::record::Tag<GoogleDesktopStartResult>);
const config::record::Record<GoogleAuthorizeResult>& describe(config::record::Tag<GoogleAuthorizeResult>);
const config::record::Record<WechatAuthorizeResult>& describe(config::record::Tag<WechatAuthorizeResult>);
const config::record::Record<PollUser>& describe(config::record::Tag<PollUser>);
const config::record::Record<WechatPollResult>& describe(config::record::Tag<WechatPollResult>);
const config::record::Record<WechatExchangeResult>& describe(config::record::Tag<WechatExchangeResult>);
const config::record::Record<SupabaseExchangeResult>& describe(config::record::Tag<SupabaseExchangeResult>);
const config::record::Record<ApiErrorBody>& describe(config::record::Tag<ApiErrorBody>);
const config::record::Record<AuthSessionView>& describe(config::record::Tag<AuthSessionView>);
const config::record::Record<TotalRecallApplicationAccess>& describe(
    config::record::Tag<TotalRecallApplicationAccess>);
const config::record::Record<TotalRecallApplicationErrorBody>& describe(
    config::record::Tag<TotalRecallApplicationErrorBody>);

// --- Helpers ---

// The text of the pair in the edition's interface language.
std::string auth_error(std::string_view zh, std::string_view en);
// Base URL, "/v1/auth/supabase/desktop/poll" and the form-encoded "state".
Result<std::string> supabase_desktop_poll_url(const account_settings::Account& account, std::string_view state);
// The page URL with "state" appended to its query (form-encoded).
Result<std::string> build_google_oauth_web_login_url(std::string_view page_url, std::string_view state);
// The access token of a callback "<scheme>://auth/callback?state=...#access_token=...",
// checked against the expected state.
Result<std::string> parse_supabase_oauth_callback_url(std::string_view url, std::string_view expected_state);
// The user text of a failed application request of each feature.
std::string total_recall_application_error_message(std::uint16_t status, std::string_view body);
std::string chat_application_error_message(std::uint16_t status, std::string_view body);
// The membership as config.json keeps it (the same record).
config::MembershipInfo to_config_membership(const MembershipInfo& membership);
// Clears the chat application's stored state; nothing when there is none.
void clear_chat_application_access(config::AppConfig& config);
// Values the account service sends that must not reach a log line in the
// clear: JSON values under token, code and id keys become "***"; other text
// has its secret-looking key=value pairs redacted.
std::string redact_for_log(std::string_view body);

// --- The session ---

// A copy of the in-memory session token, or "NOT_LOGGED_IN" without one (an
// empty token counts as a token), "SIGN_IN_WAITING" while the sign-in of a
// previous run waits for the secret store. Member speech and correction call this.
Result<std::string> require_token(const config::AppState& state);
// The token, or nothing when signed out.
std::optional<std::string> get_session_token(const config::AppState& state);
// Present and not empty.
bool has_session_token(const config::AppState& state);

// Token into the state, then into the secret store (a refusal only logged:
// the session then holds for this run), then user and membership into
// config.json; a failed write takes the token back out of both and fails with
// "Login failed. Please try again later". Starts the identity link with
// `source` in the background.
Result<AuthSessionView> persist_auth_session(const account_settings::Account& account, std::string token,
                                             UserProfile user, MembershipInfo membership, config::AppState& state,
                                             secure_storage::TokenStore& tokens, platform::Shell* app,
                                             std::string_view source);

// The deep-link URLs the program was opened with, or last handed by another
// launch (the newest set replaces the older one); managed state of the shell.
void remember_deep_link_urls(platform::Shell& shell, std::vector<std::string> urls);
Result<std::vector<std::string>> get_current_deep_link_urls(platform::Shell* app);

// --- Request builders: one fresh request per call through the shared client ---

net::HttpResult get_with_bearer(const std::string& url, std::string_view token);
net::HttpResult post_json_with_bearer(const std::string& url, std::string_view token, std::string body);
net::HttpResult post_json_value_with_bearer(const std::string& url, std::string_view token,
                                                   const nlohmann::ordered_json& body);
net::HttpResult post_json(const std::string& url, std::string body);

// --- Account reads (one transport retry after a client refresh) ---

// A failed read: `session_expired` when the service refused the token (401),
// told by the status; the message is what the page is given.
struct ReadFailure {
  bool session_expired = false;
  std::string message;
};
template <class T>
using AccountRead = std::expected<T, ReadFailure>;

Result<UserProfile> fetch_profile_internal(const account_settings::Account& account, std::string_view token);
AccountRead<MembershipInfo> fetch_membership_internal(const account_settings::Account& account, std::string_view token);
Result<UsageInfo> fetch_usage_internal(const account_settings::Account& account, std::string_view token);
Result<FeatureGrantsResponse> fetch_feature_grants_internal(const account_settings::Account& account,
                                                            std::string_view token);

// Ties the install's anonymous id to the account; every outcome is logged.
// With `app`, a success is reported as the analytics event "account_linked".
void link_identity_best_effort(const account_settings::Account& account, platform::Shell* app, std::string_view token,
                               std::string_view source);
// `link_identity_best_effort` as a task of its own.
void spawn_identity_link(const account_settings::Account& account, platform::Shell* app, std::string token,
                         std::string source);
// Ends the session at the service through `network`; every outcome is logged.
void revoke_server_session(const net::Network& network, const account_settings::Account& account,
                           std::string_view token);
// Opens `network`'s connection to the account service before a member
// recording, at most as often as its warm-up record allows.
void prewarm_member_auth_connection(net::Network& network, const account_settings::Account& account,
                                    std::optional<std::string> token);

// --- Account commands ---

Result<UserProfile> fetch_user_profile(const account_settings::Account& account, const config::AppState& state);
Result<MembershipInfo> fetch_membership(const account_settings::Account& account, const config::AppState& state);
Result<UsageInfo> fetch_usage(const account_settings::Account& account, const config::AppState& state);
Result<FeatureGrantsResponse> fetch_feature_grants(const account_settings::Account& account,
                                                   const config::AppState& state);
// Never fails: the token leaves the secret store and the state, the stored
// account snapshot is cleared (in memory when config.json cannot be written),
// and the service session is revoked in the background, as a job of `app`'s
// runtime.
void logout(const account_settings::Account& account, config::AppState& state, secure_storage::TokenStore& tokens,
            platform::Shell* app);

// --- Browser sign-in ---

Result<GoogleAuthorizeResult> google_get_authorize_url(const account_settings::Account& account, platform::Shell* app,
                                                       pending_sign_ins::PendingSignIns& pending);
Result<WechatPollResult> google_poll_login(const account_settings::Account& account, std::string_view state);
Result<AuthSessionView> login_with_supabase_auth_code(const account_settings::Account& account, std::string_view code,
                                                      config::AppState& state, secure_storage::TokenStore& tokens,
                                                      pending_sign_ins::PendingSignIns& pending, platform::Shell* app);
// Accepted only for a sign-in this program started and that is still pending.
Result<AuthSessionView> login_with_supabase_callback(const account_settings::Account& account,
                                                     std::string_view callback_url, std::string_view expected_state,
                                                     config::AppState& state, secure_storage::TokenStore& tokens,
                                                     pending_sign_ins::PendingSignIns& pending, platform::Shell* app);

// --- WeChat sign-in ---

Result<WechatAuthorizeResult> wechat_get_authorize_url(const account_settings::Account& account);
Result<WechatPollResult> wechat_poll_login(const account_settings::Account& account, std::string_view state);
Result<AuthSessionView> login_with_wechat_code(const account_settings::Account& account, std::string_view code,
                                               config::AppState& state, secure_storage::TokenStore& tokens,
                                               platform::Shell* app);

// --- Feature applications ---

Result<TotalRecallApplicationAccess> fetch_total_recall_application_access_internal(
    const account_settings::Account& account, const config::AppState& state);
Result<TotalRecallApplicationAccess> submit_total_recall_application_internal(const account_settings::Account& account,
                                                                              const config::AppState& state,
                                                                              std::string_view content_markdown);
Result<TotalRecallApplicationAccess> fetch_chat_application_access_internal(const account_settings::Account& account,
                                                                            const config::AppState& state);
Result<TotalRecallApplicationAccess> submit_chat_application_internal(const account_settings::Account& account,
                                                                      const config::AppState& state,
                                                                      std::string_view content_markdown);

}  // namespace membership_commands
