// The account service's authorised requests: the request builders, the four
// reads with their commands, the identity link, sign-out with the session
// revoke, the member warm-up and the feature applications.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "account/analytics.hpp"
#include "account/membership_commands.hpp"
#include "account/membership_detail.hpp"
#include "account/secure_storage.hpp"
#include "account/account_settings.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/app_state.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "net/http_errors.hpp"
#include "platform/shell.hpp"
#include "rt/task.hpp"
#include "shell/app_state.hpp"

namespace membership_commands {

namespace {

using net::HttpHeaders;
using net::HttpResult;
using detail::log_line;
using logging::Level;
using namespace std::chrono_literals;

constexpr std::string_view kJson = "application/json";

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

// One row per authorised read: its path, the tag of its retry line, its
// failure texts and its log lines.
struct ReadSpec {
  std::string_view path;
  std::string_view tag;
  std::string_view network_text;
  std::string_view later_text;
  std::string_view network_log;
  std::string_view retry_log;
  std::string_view failed_log;
  std::string_view parse_log;
  // The failed line carries the body's length instead of the body.
  bool log_body_length = false;
};

constexpr ReadSpec kProfileRead{
    "/auth/me",
    "AuthUserProfile",
    "Failed to load account information. Check your network and try again",
    "Failed to load account information. Please try again later",
    "[Auth] Profile fetch network error: {}",
    "[Auth] Profile fetch retry network error: {}",
    "[Auth] Profile fetch failed: status={}, body={}",
    "[Auth] Failed to parse profile response: {}"};
constexpr ReadSpec kMembershipRead{
    "/memberships/my",
    "Membership",
    "Failed to load membership information. Check your network and try again",
    "Failed to load membership information. Please try again later",
    "[Auth] Membership fetch network error: {}",
    "[Auth] Membership fetch retry network error: {}",
    "[Auth] Membership fetch failed: status={}, body={}",
    "[Auth] Failed to parse membership response: {}"};
constexpr ReadSpec kUsageRead{
    "/v1/member/usage",
    "Usage",
    "Failed to load usage information. Check your network and try again",
    "Failed to load usage information. Please try again later",
    "[Usage] Fetch network error: {}",
    "[Usage] Fetch retry network error: {}",
    "[Usage] Fetch failed: status={}, body={}",
    "[Usage] Failed to parse usage response: {}"};
constexpr ReadSpec kFeatureGrantsRead{
    "/v1/features/my",
    "FeatureGrants",
    "Failed to check lab access. Check your network and try again",
    "Failed to check lab access. Please try again later",
    "[FeatureGrants] Fetch network error: {}",
    "[FeatureGrants] Fetch retry network error: {}",
    "[FeatureGrants] Fetch failed: status={}, body_len={}",
    "[FeatureGrants] Failed to parse response: {}",
    true};

template <class T>
AccountRead<T> authorised_read(const account_settings::Account& account, const ReadSpec& spec, std::string_view token) {
  auto fail = [](std::string_view message) { return std::unexpected(ReadFailure{false, std::string(message)}); };
  std::string url = account.url_for(spec.path);
  auto sent = detail::send_with_retry(spec.tag, [&] { return get_with_bearer(url, token); });
  if (!sent.result) {
    log_line(Level::Warn, sent.retried ? spec.retry_log : spec.network_log, sent.result.error().message);
    return fail(spec.network_text);
  }
  const auto& response = *sent.result;
  if (response.status == 401) return std::unexpected(ReadFailure{true, std::string(kAuthExpired)});
  if (!detail::is_success(response)) {
    if (spec.log_body_length) {
      log_line(Level::Warn, spec.failed_log, detail::status_text(response), response.body.size());
    } else {
      log_line(Level::Warn, spec.failed_log, detail::status_text(response), redact_for_log(response.body));
    }
    return fail(spec.later_text);
  }
  auto parsed = detail::parse<T>(response.body);
  if (!parsed) {
    log_line(Level::Warn, spec.parse_log, parsed.error());
    return fail(spec.later_text);
  }
  return std::move(*parsed);
}

// The read with its message as the error, as the page takes it.
template <class T>
Result<T> as_result(AccountRead<T> read) {
  if (!read) return ::fail(std::move(read.error().message));
  return std::move(*read);
}

template <class T, class Read>
Result<T> with_token(const account_settings::Account& account, const config::AppState& state, Read read) {
  auto token = require_token(state);
  if (!token) return fail(token.error());
  return read(account, *token);
}

// One row per feature-application request.
struct ApplicationSpec {
  std::string_view path;
  bool submit = false;
  std::string_view tag;
  std::string_view network_text;
  std::string_view later_text;
  std::string_view network_log;
  std::string_view retry_log;
  std::string_view failed_log;
  std::string_view parse_log;
  std::string (*failure)(std::uint16_t status, std::string_view body);
};

constexpr ApplicationSpec kTotalRecallStatus{
    "/total-recall/application",
    false,
    "TotalRecallApplicationStatus",
    "Failed to check Total Recall application status. Check your network and try again",
    "Failed to check Total Recall application status. Please try again later",
    "[TotalRecallApplication] Status fetch network error: {}",
    "[TotalRecallApplication] Status fetch retry network error: {}",
    "[TotalRecallApplication] Status fetch failed: status={}, body_len={}",
    "[TotalRecallApplication] Failed to parse status response: {}",
    total_recall_application_error_message};
constexpr ApplicationSpec kTotalRecallSubmit{
    "/total-recall/application",
    true,
    "TotalRecallApplicationSubmit",
    "Failed to submit Total Recall application. Check your network and try again",
    "Failed to submit Total Recall application. Please try again later",
    "[TotalRecallApplication] Submit network error: {}",
    "[TotalRecallApplication] Submit retry network error: {}",
    "[TotalRecallApplication] Submit failed: status={}, body_len={}",
    "[TotalRecallApplication] Failed to parse submit response: {}",
    total_recall_application_error_message};
constexpr ApplicationSpec kChatStatus{
    "/chat/application",
    false,
    "ChatApplicationStatus",
    "Failed to check Chat application status. Check your network and try again",
    "Failed to check Chat application status. Please try again later",
    "[ChatApplication] Status fetch network error: {}",
    "[ChatApplication] Status fetch retry network error: {}",
    "[ChatApplication] Status fetch failed: status={}, body_len={}",
    "[ChatApplication] Failed to parse status response: {}",
    chat_application_error_message};
constexpr ApplicationSpec kChatSubmit{
    "/chat/application",
    true,
    "ChatApplicationSubmit",
    "Failed to submit Chat application. Check your network and try again",
    "Failed to submit Chat application. Please try again later",
    "[ChatApplication] Submit network error: {}",
    "[ChatApplication] Submit retry network error: {}",
    "[ChatApplication] Submit failed: status={}, body_len={}",
    "[ChatApplication] Failed to parse submit response: {}",
    chat_application_error_message};

Result<TotalRecallApplicationAccess> application_call(const account_settings::Account& account,
                                                      const ApplicationSpec& spec, const config::AppState& state,
                                                      std::string_view content_markdown = {}) {
  auto token = require_token(state);
  if (!token) return fail(token.error());
  std::string url = account.url_for(spec.path);
  std::string body = spec.submit ? nlohmann::json{{"contentMarkdown", content_markdown}}.dump() : std::string();
  auto sent = detail::send_with_retry(spec.tag, [&] {
    return spec.submit ? post_json_with_bearer(url, *token, body) : get_with_bearer(url, *token);
  });
  if (!sent.result) {
    log_line(Level::Warn, sent.retried ? spec.retry_log : spec.network_log, sent.result.error().message);
    return fail(std::string(spec.network_text));
  }
  const auto& response = *sent.result;
  if (!detail::is_success(response)) {
    log_line(Level::Warn, spec.failed_log, detail::status_text(response), response.body.size());
    return fail(spec.failure(response.status, response.body));
  }
  auto parsed = detail::parse<TotalRecallApplicationAccess>(response.body);
  if (!parsed) {
    log_line(Level::Warn, spec.parse_log, parsed.error());
    return fail(std::string(spec.later_text));
  }
  return std::move(*parsed);
}

}  // namespace

// --- Request builders ---

HttpResult get_with_bearer(const std::string& url, std::string_view token) {
  return detail::send("GET", url, {{"Authorization", bearer(token)}}, {}, detail::kRequestTimeout);
}

HttpResult post_json_with_bearer(const std::string& url, std::string_view token, std::string body) {
  return detail::send("POST", url, {{"Authorization", bearer(token)}, {"Content-Type", std::string(kJson)}},
                      std::move(body), detail::kRequestTimeout);
}

HttpResult post_json_value_with_bearer(const std::string& url, std::string_view token,
                                       const nlohmann::ordered_json& body) {
  return post_json_with_bearer(url, token, body.dump());
}

HttpResult post_json(const std::string& url, std::string body) {
  return detail::send("POST", url, {{"Content-Type", std::string(kJson)}}, std::move(body), detail::kRequestTimeout);
}

// --- Reads ---

Result<UserProfile> fetch_profile_internal(const account_settings::Account& account, std::string_view token) {
  auto me = authorised_read<UserMeResponse>(account, kProfileRead, token);
  if (!me) return fail(std::move(me.error().message));
  UserProfile profile;
  profile.id = me->user.id;
  profile.displayName = me->user.displayName.value_or("");
  profile.avatarUrl = me->user.avatarUrl;
  logging::info("[Auth] Fetched user profile: {}", logging::mask_secret(me->user.id));
  return profile;
}

AccountRead<MembershipInfo> fetch_membership_internal(const account_settings::Account& account, std::string_view token) {
  return authorised_read<MembershipInfo>(account, kMembershipRead, token);
}

Result<UsageInfo> fetch_usage_internal(const account_settings::Account& account, std::string_view token) {
  return as_result(authorised_read<UsageInfo>(account, kUsageRead, token));
}

Result<FeatureGrantsResponse> fetch_feature_grants_internal(const account_settings::Account& account,
                                                            std::string_view token) {
  return as_result(authorised_read<FeatureGrantsResponse>(account, kFeatureGrantsRead, token));
}

Result<UserProfile> fetch_user_profile(const account_settings::Account& account, const config::AppState& state) {
  return with_token<UserProfile>(account, state, fetch_profile_internal);
}

Result<MembershipInfo> fetch_membership(const account_settings::Account& account, const config::AppState& state) {
  return with_token<MembershipInfo>(account, state, [](const account_settings::Account& a, std::string_view token) {
    return as_result(fetch_membership_internal(a, token));
  });
}

Result<UsageInfo> fetch_usage(const account_settings::Account& account, const config::AppState& state) {
  return with_token<UsageInfo>(account, state, fetch_usage_internal);
}

Result<FeatureGrantsResponse> fetch_feature_grants(const account_settings::Account& account,
                                                   const config::AppState& state) {
  return with_token<FeatureGrantsResponse>(account, state, fetch_feature_grants_internal);
}

// --- Identity link ---

void link_identity_best_effort(const account_settings::Account& account, platform::Shell* app, std::string_view token,
                               std::string_view source) {
  if (unicode_text::trim(account.current()->api_base_url).empty()) {
    logging::trace("[Auth] Identity link skipped");
    return;
  }
  auto linked = [&]() -> Status {
    auto user_id = app_state::get_or_create_user_id();
    if (!user_id) return fail("missing anonymous user id");
    nlohmann::ordered_json body = {
        {"anonymous_user_id", *user_id}, {"source", source}, {"app_version", PLINVA_VERSION}, {"platform", kPlatform}};
    std::string url = account.url_for("/v1/identity/link");
    auto sent = detail::send_with_retry("AuthIdentityLink",
                                        [&] { return post_json_value_with_bearer(url, token, body); });
    if (!sent.result) return fail(fmt::format("network error: {}", sent.result.error().message));
    if (!detail::is_success(*sent.result)) return fail(fmt::format("HTTP {}", detail::status_text(*sent.result)));
    return {};
  }();
  if (!linked) {
    logging::warn("[Auth] Identity link failed: {}", linked.error());
    return;
  }
  logging::info("[Auth] Identity linked successfully");
  if (app != nullptr) {
    analytics::send_event(account, app, "account_linked",
                          nlohmann::json{{"source", source}, {"link_result", "success"}, {"has_backend_user", true}});
  }
}

void spawn_identity_link(const account_settings::Account& account, platform::Shell* app, std::string token,
                         std::string source) {
  auto task = [account, app, token = std::move(token), source = std::move(source)](std::stop_token) {
    link_identity_best_effort(account, app, token, source);
  };
  // It reports to the windows: the program's end waits for it.
  platform::spawn_beside(app, "identity-link", std::move(task));
}

// --- Sign-out ---

void revoke_server_session(const net::Network& network, const account_settings::Account& account,
                           std::string_view token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = account.url_for("/auth/logout");
  request.headers = {{"Authorization", bearer(token)}};
  // The answer's head is all that matters: the body is never read.
  request.timeout = 5s;
  request.head_timeout = 5s;
  request.on_body = [](std::string_view) { return false; };
  auto result = network.quenlark_api_client().send(request);
  if (!result) {
    if (result.error().is_timeout()) {
      logging::warn("[Auth] Server session revoke timed out");
    } else {
      logging::warn("[Auth] Failed to revoke server session: {}", result.error().message);
    }
    return;
  }
  if (!detail::is_success(*result)) {
    logging::warn("[Auth] Server session revoke failed: HTTP {}", detail::status_text(*result));
    return;
  }
  logging::info("[Auth] Server session revoked");
}

void logout(const account_settings::Account& account, config::AppState& state, secure_storage::TokenStore& tokens,
            platform::Shell* app) {
  std::optional<std::string> token = state.session_token->get();
  tokens.delete_token();
  state.session_token->set(std::nullopt);
  if (auto cleared = config::update_config_transaction_for_logout(state, config::kSourceAuthLogout); !cleared) {
    logging::warn("[Auth] Failed to persist logout config: {}", cleared.error());
    // The running program is signed out even though the file is not.
    state.config->with([](config::AppConfig& c) {
      c.auth.reset();
      clear_chat_application_access(c);
    });
  }
  if (token) {
    platform::spawn_beside(app, "auth-revoke", [account, token = std::move(*token)](std::stop_token) {
      revoke_server_session(net::process_network(), account, token);
    });
  }
  logging::info("[Auth] Logged out");
}

// --- Member warm-up ---

void prewarm_member_auth_connection(net::Network& network, const account_settings::Account& account,
                                    std::optional<std::string> token) {
  if (!token) return;
  std::string trimmed(unicode_text::trim(*token));
  if (trimmed.empty()) return;
  if (!network.try_begin_connection_warmup(net::kMemberAuthWarmupKey)) {
    logging::trace("[Auth] Member auth warmup skipped");
    return;
  }
  rt::Clock& clock = network.clock();
  rt::TimePoint start = clock.now();
  auto result = detail::send(network, "GET", account.url_for("/memberships/my"), {{"Authorization", bearer(trimmed)}},
                             {}, net::kWarmupTimeout);
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  bool succeeded = false;
  if (result) {
    logging::trace("[Auth] Member auth warmup completed status={} elapsed_ms={}", detail::status_text(*result),
                   elapsed_ms);
    succeeded = true;
  } else if (result.error().is_timeout()) {
    bool refreshed = network.try_refresh_client();
    network.log_quenlark_api_transport_retry("MemberAuthWarmup", "timeout", refreshed);
  } else if (net::is_retryable_http_client_error(result.error())) {
    bool refreshed = network.try_refresh_client();
    network.log_quenlark_api_transport_retry("MemberAuthWarmup", result.error().message, refreshed);
  } else {
    logging::trace("[Auth] Member auth warmup failed elapsed_ms={} error={}", elapsed_ms, result.error().message);
  }
  network.finish_connection_warmup(net::kMemberAuthWarmupKey, succeeded);
}

// --- Feature applications ---

Result<TotalRecallApplicationAccess> fetch_total_recall_application_access_internal(
    const account_settings::Account& account, const config::AppState& state) {
  return application_call(account, kTotalRecallStatus, state);
}

Result<TotalRecallApplicationAccess> submit_total_recall_application_internal(const account_settings::Account& account,
                                                                              const config::AppState& state,
                                                                              std::string_view content_markdown) {
  return application_call(account, kTotalRecallSubmit, state, content_markdown);
}

Result<TotalRecallApplicationAccess> fetch_chat_application_access_internal(const account_settings::Account& account,
                                                                            const config::AppState& state) {
  return application_call(account, kChatStatus, state);
}

Result<TotalRecallApplicationAccess> submit_chat_application_internal(const account_settings::Account& account,
                                                                      const config::AppState& state,
                                                                      std::string_view content_markdown) {
  return application_call(account, kChatSubmit, state, content_markdown);
}

}  // namespace membership_commands
