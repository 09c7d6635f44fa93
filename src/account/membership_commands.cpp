// The records, the helpers, the session (token, persist, deep links, pending
// browser sign-ins) and the shared request machinery of `membership_commands`.
#include "account/membership_commands.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "account/membership_detail.hpp"
#include "account/secure_storage.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/store/app_state.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "net/http_errors.hpp"
#include "net/url.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace membership_commands {

namespace record = config::record;

// --- Records ---

const record::Record<UserMeProfile>& describe(record::Tag<UserMeProfile>) {
  using S = UserMeProfile;
  return record::described<S>("UserMeProfile", [](auto& r) {
    r.field("id", &S::id);
    r.field("displayName", &S::displayName).or_default();
    r.field("avatarUrl", &S::avatarUrl).or_default();
  });
}

const record::Record<UserMeResponse>& describe(record::Tag<UserMeResponse>) {
  using S = UserMeResponse;
  return record::described<S>("UserMeResponse", [](auto& r) { r.field("user", &S::user); });
}

const record::Record<SpeechUsage>& describe(record::Tag<SpeechUsage>) {
  using S = SpeechUsage;
  return record::described<S>("SpeechUsage", [](auto& r) {
    r.field("usedMinutes", &S::usedMinutes);
    r.field("quotaMinutes", &S::quotaMinutes);
    r.field("isUnlimited", &S::isUnlimited);
    r.whole_default();
  });
}

const record::Record<AssistantUsage>& describe(record::Tag<AssistantUsage>) {
  using S = AssistantUsage;
  return record::described<S>("AssistantUsage", [](auto& r) {
    r.field("usedCredits", &S::usedCredits);
    r.field("creditQuota", &S::creditQuota);
    r.field("isUnlimited", &S::isUnlimited);
    r.whole_default();
  });
}

const record::Record<UsageInfo>& describe(record::Tag<UsageInfo>) {
  using S = UsageInfo;
  return record::described<S>("UsageInfo", [](auto& r) {
    r.field("speech", &S::speech);
    r.field("assistant", &S::assistant);
    r.field("resetDate", &S::resetDate);
    r.whole_default();
  });
}

const record::Record<FeatureGrantsResponse>& describe(record::Tag<FeatureGrantsResponse>) {
  using S = FeatureGrantsResponse;
  return record::described<S>("FeatureGrantsResponse",
                              [](auto& r) { r.field("enabledFeatures", &S::enabledFeatures).or_default(); });
}

const record::Record<GoogleDesktopStartResult>& describe(record::Tag<GoogleDesktopStartResult>) {
  using S = GoogleDesktopStartResult;
  return record::described<S>("GoogleDesktopStartResult", [](auto& r) {
    r.field("state", &S::state);
    r.field("expiresInSeconds", &S::expiresInSeconds).or_default();
  });
}

const record::Record<GoogleAuthorizeResult>& describe(record::Tag<GoogleAuthorizeResult>) {
  using S = GoogleAuthorizeResult;
  return record::described<S>("GoogleAuthorizeResult", [](auto& r) {
    r.field("url", &S::url);
    r.field("state", &S::state);
  });
}

const record::Record<WechatAuthorizeResult>& describe(record::Tag<WechatAuthorizeResult>) {
  using S = WechatAuthorizeResult;
  return record::described<S>("WechatAuthorizeResult", [](auto& r) {
    r.field("url", &S::url);
    r.field("state", &S::state);
  });
}

const record::Record<PollUser>& describe(record::Tag<PollUser>) {
  using S = PollUser;
  return record::described<S>("PollUser", [](auto& r) { r.field("id", &S::id); });
}

const record::Record<WechatPollResult>& describe(record::Tag<WechatPollResult>) {
  using S = WechatPollResult;
  return record::described<S>("WechatPollResult", [](auto& r) {
    r.field("status", &S::status);
    r.field("code", &S::code).or_default();
    r.field("user", &S::user).or_default();
    r.field("error", &S::error).or_default();
  });
}

const record::Record<WechatExchangeResult>& describe(record::Tag<WechatExchangeResult>) {
  using S = WechatExchangeResult;
  return record::described<S>("WechatExchangeResult", [](auto& r) {
    r.field("token", &S::token);
    r.field("user", &S::user);
  });
}

const record::Record<SupabaseExchangeResult>& describe(record::Tag<SupabaseExchangeResult>) {
  using S = SupabaseExchangeResult;
  return record::described<S>("SupabaseExchangeResult", [](auto& r) {
    r.field("token", &S::token);
    r.field("user", &S::user);
    r.field("membership", &S::membership);
  });
}

const record::Record<ApiErrorBody>& describe(record::Tag<ApiErrorBody>) {
  using S = ApiErrorBody;
  return record::described<S>("ApiErrorBody", [](auto& r) { r.field("error", &S::error).or_default(); });
}

const record::Record<AuthSessionView>& describe(record::Tag<AuthSessionView>) {
  using S = AuthSessionView;
  return record::described<S>("AuthSessionView", [](auto& r) {
    r.field("user", &S::user);
    r.field("membership", &S::membership);
    r.field("sessionPersisted", &S::sessionPersisted).or_default();
  });
}

const record::Record<TotalRecallApplicationAccess>& describe(record::Tag<TotalRecallApplicationAccess>) {
  using S = TotalRecallApplicationAccess;
  return record::described<S>("TotalRecallApplicationAccess", [](auto& r) {
    r.field("status", &S::status);
    r.field("allowed", &S::allowed);
    r.field("submittedAt", &S::submittedAt);
    r.field("reviewedAt", &S::reviewedAt);
    r.whole_default();
  });
}

const record::Record<TotalRecallApplicationErrorBody>& describe(record::Tag<TotalRecallApplicationErrorBody>) {
  using S = TotalRecallApplicationErrorBody;
  return record::described<S>("TotalRecallApplicationErrorBody", [](auto& r) {
    r.field("error", &S::error);
    r.field("message", &S::message);
    r.whole_default();
  });
}

// --- Helpers ---

namespace {

constexpr std::string_view kPollPath = "/v1/auth/supabase/desktop/poll";
constexpr std::size_t kMaxLoggedBody = 4096;

std::optional<std::string> first_value(std::string_view form, std::string_view name) {
  for (auto& [key, value] : net::url::form_decode(form)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

bool is_blank(std::string_view text) { return unicode_text::trim(text).empty(); }

// Keys whose values identify the user or let someone act as them.
bool is_identifying_key(std::string_view key) {
  std::string lower = unicode_text::ascii_lower(key);
  return logging::is_sensitive_name(key) || lower == "code" || lower == "id" || lower == "state" ||
         lower.ends_with("_id") || lower.ends_with("userid");
}

void mask_identifying(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_identifying_key(it.key()) && !it->is_null() && !it->is_object() && !it->is_array()) {
        *it = logging::kMask;
      } else {
        mask_identifying(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_identifying(item);
  }
}

std::string application_error_message(std::uint16_t status, std::string_view body, std::string_view fallback) {
  if (status == 401) return std::string(kAuthExpired);
  auto parsed = detail::parse<TotalRecallApplicationErrorBody>(body);
  if (!parsed) return std::string(fallback);
  std::optional<std::string> code = parsed->error ? parsed->error : parsed->message;
  if (code == "unauthorized") return std::string(kNotLoggedIn);
  if (code == "empty_application") return "Application content cannot be empty";
  if (code == "application_too_large") return "Application content is too long. Please shorten it and try again";
  return std::string(fallback);
}

}  // namespace

std::string auth_error(std::string_view zh, std::string_view en) { return std::string(edition::text(zh, en)); }

Result<std::string> supabase_desktop_poll_url(const account_settings::Account& account, std::string_view state) {
  std::string url = account.url_for(kPollPath);
  if (!net::url::parse(url)) return fail(std::string(kGoogleUnavailable));
  return fmt::format("{}?{}", url, net::url::form_encode({{"state", std::string(state)}}));
}

Result<std::string> build_google_oauth_web_login_url(std::string_view page_url, std::string_view state) {
  std::string_view trimmed = unicode_text::trim(page_url);
  auto parts = net::url::parse(trimmed);
  if (!parts) return fail(std::string(kInvalidCallbackConfiguration));
  std::string query = net::url::form_encode({{"state", std::string(state)}});
  // After any query the page already has.
  if (parts->query && !parts->query->empty()) query = *parts->query + "&" + query;
  auto whole = net::url::with_query(trimmed, query);
  if (!whole) return fail(std::string(kInvalidCallbackConfiguration));
  return std::move(*whole);
}

Result<std::string> parse_supabase_oauth_callback_url(std::string_view text, std::string_view expected_state) {
  auto url = net::url::parse(text);
  if (!url || url->scheme != unicode_text::ascii_lower(build_info::bundle_identifier()) ||
      url->host != kCallbackHost || url->path != kCallbackPath) {
    return fail(std::string(kInvalidCallback));
  }
  auto state = first_value(url->query.value_or(""), "state");
  if (!state || state->empty() || *state != expected_state) return fail(std::string(kStateVerificationFailed));
  std::string fragment = url->fragment.value_or("");
  if (auto error = first_value(fragment, "error"); error && !is_blank(*error)) {
    logging::warn("[Auth] Supabase OAuth callback returned error: {}", logging::redact_key_values(*error));
    return fail(std::string(kGoogleFailed));
  }
  auto token = first_value(fragment, "access_token");
  if (!token || is_blank(*token)) return fail(std::string(kGoogleCallbackMissingData));
  return std::move(*token);
}

std::string total_recall_application_error_message(std::uint16_t status, std::string_view body) {
  return application_error_message(status, body, "Failed to submit Total Recall application. Please try again later");
}

std::string chat_application_error_message(std::uint16_t status, std::string_view body) {
  return application_error_message(status, body, "Failed to submit Chat application. Please try again later");
}

config::MembershipInfo to_config_membership(const MembershipInfo& membership) { return membership; }

void clear_chat_application_access(config::AppConfig& config) {
  if (!config.chat) return;
  config.chat->application_status.reset();
  config.chat->application_form.reset();
  config.chat->application_submitted_at.reset();
  config.chat->application_reviewed_at.reset();
}

std::string redact_for_log(std::string_view body) {
  auto parsed = json_input::parse(body, json_input::kServiceReply);
  std::string out;
  if (parsed) {
    mask_identifying(*parsed);
    out = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out = logging::redact_key_values(body);
  }
  if (out.size() > kMaxLoggedBody) {
    out.resize(unicode_text::valid_utf8_prefix(std::string_view(out).substr(0, kMaxLoggedBody)));
    out += "...";
  }
  return out;
}

// --- The session ---

Result<std::string> require_token(const config::AppState& state) {
  auto token = state.session_token->get();
  if (!token) {
    const bool waiting = state.sign_in_waiting && state.sign_in_waiting->load();
    return fail(std::string(waiting ? kSignInWaiting : kNotLoggedIn));
  }
  return std::move(*token);
}

std::optional<std::string> get_session_token(const config::AppState& state) { return state.session_token->get(); }

bool has_session_token(const config::AppState& state) {
  return state.session_token->with([](const std::optional<std::string>& t) { return t && !t->empty(); });
}

Result<AuthSessionView> persist_auth_session(const account_settings::Account& account, std::string token,
                                             UserProfile user, MembershipInfo membership, config::AppState& state,
                                             secure_storage::TokenStore& tokens, platform::Shell* app,
                                             std::string_view source) {
  state.session_token->set(token);
  bool persisted = true;
  if (auto stored = tokens.store_token(token); !stored) {
    logging::warn("[Auth] Keychain store failed (session-only): {}", stored.error());
    persisted = false;
  }
  config::AuthState snapshot;
  snapshot.user = user;
  snapshot.membership = to_config_membership(membership);
  if (auto saved = config::update_config_transaction_for_login(state, config::kSourceAuthLogin, std::move(snapshot)); !saved) {
    state.session_token->set(std::nullopt);
    tokens.delete_token();
    logging::warn("[Auth] Failed to save config after login: {}", saved.error());
    return fail(std::string(kLoginFailedLater));
  }
  logging::info("[Auth] Login successful for user: {}", logging::mask_secret(user.id.value_or("")));
  spawn_identity_link(account, app, std::move(token), std::string(source));
  return AuthSessionView{std::move(user), std::move(membership), persisted};
}

// --- Deep links ---

namespace {

struct DeepLinks {
  rt::Mutex mutex;
  std::vector<std::string> urls GUARDED_BY(mutex);
};

// Made with the first set: start-up remembers the launch's links before the
// shell runs, so no two callers make one at once.
std::shared_ptr<DeepLinks> deep_links(platform::Shell& shell) {
  auto links = shell.state<DeepLinks>();
  if (links) return links;
  links = std::make_shared<DeepLinks>();
  shell.manage(links);
  return links;
}

}  // namespace

void remember_deep_link_urls(platform::Shell& shell, std::vector<std::string> urls) {
  auto links = deep_links(shell);
  rt::MutexLock lock(links->mutex);
  links->urls = std::move(urls);
}

Result<std::vector<std::string>> get_current_deep_link_urls(platform::Shell* app) {
  auto links = app ? app->state<DeepLinks>() : nullptr;
  if (!links) return std::vector<std::string>{};
  rt::MutexLock lock(links->mutex);
  return links->urls;
}

// --- Request machinery ---

namespace detail {

net::HttpResult send(std::string method, std::string url, net::HttpHeaders headers, std::string body,
                            std::chrono::milliseconds timeout) {
  return send(net::process_network(), std::move(method), std::move(url), std::move(headers), std::move(body), timeout);
}

net::HttpResult send(const net::Network& network, std::string method, std::string url, net::HttpHeaders headers,
                     std::string body, std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = timeout;
  return network.quenlark_api_client().send(request);
}

Sent send_with_retry(std::string_view tag, const std::function<net::HttpResult()>& attempt) {
  Sent sent{attempt(), false};
  if (sent.result || !net::is_retryable_http_client_error(sent.result.error())) return sent;
  bool refreshed = net::try_refresh_http_client();
  net::log_quenlark_api_transport_retry(tag, sent.result.error().message, refreshed);
  return Sent{attempt(), true};
}

std::string status_text(const net::HttpResponse& response) { return net::status_line(response.status); }

bool is_success(const net::HttpResponse& response) { return response.status >= 200 && response.status < 300; }

}  // namespace detail

}  // namespace membership_commands
