// The two sign-in flows: the browser (the hosted Google sign-in, ended by a
// polled code or by the callback link) and the WeChat QR code.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "account/membership_commands.hpp"
#include "account/membership_detail.hpp"
#include "account/pending_sign_ins.hpp"
#include "base/logging.hpp"
#include "net/url.hpp"
#include "base/unicode_text.hpp"

namespace membership_commands {

namespace {

using net::HttpResult;
using detail::log_line;
using logging::Level;

std::string code_body(std::string_view code) { return nlohmann::json{{"code", code}}.dump(); }

HttpResult post_code(const account_settings::Account& account, std::string_view path, std::string_view code) {
  return detail::send("POST", account.url_for(path), {{"Content-Type", "application/json"}}, code_body(code),
                      detail::kRequestTimeout);
}

// The service's error code of a failed reply; empty when the body has none.
std::string error_code_of(std::string_view body) {
  auto parsed = detail::parse<ApiErrorBody>(body);
  return parsed && parsed->error ? *parsed->error : std::string();
}

bool is_refusal(const net::HttpResponse& response) { return response.status == 401 || response.status == 403; }

// The first eight characters of a state (all of it when shorter).
std::string state_prefix(std::string_view state) {
  std::u32string chars = unicode_text::decode_utf8(state);
  if (chars.size() > 8) chars.resize(8);
  return unicode_text::encode_utf8(chars);
}

// Users arrive from the exchange replies with an id; the front end always
// gets a display name (empty when the service sent none).
Result<UserProfile> complete_user(UserProfile user) {
  if (!user.id) return fail("missing field `id`");
  if (!user.displayName) user.displayName = "";
  return user;
}

// The reply of both Supabase exchanges, its user completed.
Result<SupabaseExchangeResult> read_exchange(std::string_view body) {
  auto parsed = detail::parse<SupabaseExchangeResult>(body);
  if (!parsed) return parsed;
  auto user = complete_user(std::move(parsed->user));
  if (!user) return fail(user.error());
  parsed->user = std::move(*user);
  return parsed;
}

// --- Browser ---

Result<GoogleDesktopStartResult> start_supabase_desktop_login_internal(const account_settings::Account& account) {
  logging::info("[Auth] Starting Supabase desktop browser login");
  auto result = detail::send("POST", account.url_for("/v1/auth/supabase/desktop/start"),
                             {{"Content-Type", "application/json"}}, {}, detail::kRequestTimeout);
  if (!result) {
    logging::warn("[Auth] Supabase desktop login start network error: {}", result.error().message);
    return fail(std::string(kLoginFailedNetwork));
  }
  if (!detail::is_success(*result)) {
    logging::warn("[Auth] Supabase desktop login start failed: status={}", detail::status_text(*result));
    return fail(std::string(kGoogleUnavailable));
  }
  auto parsed = detail::parse<GoogleDesktopStartResult>(result->body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse Supabase desktop start response: {}", parsed.error());
    return fail(std::string(kLoginFailedLater));
  }
  return std::move(*parsed);
}

Result<WechatPollResult> poll_supabase_desktop_login_internal(const account_settings::Account& account,
                                                              std::string_view state) {
  auto url = supabase_desktop_poll_url(account, state);
  if (!url) return fail(url.error());
  auto result = detail::send("GET", *url, {}, {}, detail::kPollTimeout);
  if (!result) {
    if (result.error().kind == net::HttpError::Kind::Body) {
      logging::warn("[Auth] Failed to read Supabase desktop poll response: {}", result.error().message);
      return fail(std::string(kLoginFailedLater));
    }
    logging::warn("[Auth] Supabase desktop login poll network error: {}", result.error().message);
    return fail(std::string(kLoginFailedNetwork));
  }
  const auto& response = *result;
  if (detail::is_success(response) || response.status == 404 || response.status == 410) {
    auto parsed = detail::parse<WechatPollResult>(response.body);
    if (!parsed) {
      logging::warn("[Auth] Failed to parse Supabase desktop poll result: {}", parsed.error());
      return fail(std::string(kLoginFailedLater));
    }
    return std::move(*parsed);
  }
  logging::warn("[Auth] Supabase desktop login poll failed: status={}, body={}", detail::status_text(response),
                redact_for_log(response.body));
  return fail(auth_error(kLoginFailedLaterZh, kLoginFailedLater));
}

Result<SupabaseExchangeResult> exchange_supabase_desktop_code_internal(const account_settings::Account& account,
                                                                       std::string_view code) {
  logging::info("[Auth] Exchanging Supabase desktop auth code for backend session");
  auto result = post_code(account, "/v1/auth/supabase/desktop/exchange", code);
  if (!result) {
    logging::warn("[Auth] Supabase desktop code exchange network error: {}", result.error().message);
    return fail(std::string(kLoginFailedNetwork));
  }
  if (!detail::is_success(*result)) {
    std::string error_code = error_code_of(result->body);
    logging::warn("[Auth] Supabase desktop code exchange failed: status={}, error_code={}",
                  detail::status_text(*result), error_code);
    if (error_code == "invalid_code") return fail(std::string(kGoogleExpired));
    return fail(std::string(is_refusal(*result) ? kSignInRefused : kLoginFailedLater));
  }
  auto parsed = read_exchange(result->body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse Supabase desktop exchange response: {}", parsed.error());
    return fail(std::string(kLoginFailedLater));
  }
  return std::move(*parsed);
}

std::string_view token_exchange_failure(std::string_view error_code, bool refused) {
  if (error_code == "invalid_token" || error_code == "invalid_response") return kGoogleExpired;
  if (error_code == "auth_provider_not_enabled" || error_code == "supabase_auth_not_configured") {
    return kGoogleUnavailable;
  }
  return refused ? kSignInRefused : kLoginFailedLater;
}

Result<SupabaseExchangeResult> exchange_supabase_access_token_internal(const account_settings::Account& account,
                                                                       std::string_view access_token) {
  logging::info("[Auth] Exchanging Supabase token for backend session");
  std::string url = account.url_for("/v1/auth/supabase/exchange");
  std::string body = nlohmann::json{{"accessToken", access_token}}.dump();
  auto sent = detail::send_with_retry("SupabaseAuthExchange", [&] { return post_json(url, body); });
  if (!sent.result) {
    if (sent.retried) {
      logging::warn("[Auth] Supabase token exchange retry network error: {}", sent.result.error().message);
    } else {
      logging::warn("[Auth] Supabase token exchange network error: {}", sent.result.error().message);
    }
    return fail(std::string(kLoginFailedNetwork));
  }
  const auto& response = *sent.result;
  if (!detail::is_success(response)) {
    std::string error_code = error_code_of(response.body);
    logging::warn("[Auth] Supabase token exchange failed: status={}, error_code={}", detail::status_text(response),
                  error_code);
    return fail(std::string(token_exchange_failure(error_code, is_refusal(response))));
  }
  auto parsed = read_exchange(response.body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse Supabase exchange response: {}", parsed.error());
    return fail(std::string(kLoginFailedLater));
  }
  return std::move(*parsed);
}

Result<AuthSessionView> persist_exchange(const account_settings::Account& account,
                                         Result<SupabaseExchangeResult> exchanged, config::AppState& state,
                                         secure_storage::TokenStore& tokens, pending_sign_ins::PendingSignIns& pending,
                                         platform::Shell* app, std::string_view source) {
  if (!exchanged) return fail(exchanged.error());
  auto session = persist_auth_session(account, std::move(exchanged->token), std::move(exchanged->user),
                                      std::move(exchanged->membership), state, tokens, app, source);
  // A signed-in program has no browser sign-in left to finish.
  if (session) pending.forget_all();
  return session;
}

// --- WeChat ---

// The texts of one WeChat request: its retry tag and its log lines.
struct WechatRequest {
  std::string_view tag;
  std::string_view network_log;
  std::string_view retry_log;
};

// A failure to send, after the one retry, logged by the request's lines.
std::optional<net::HttpResponse> send_wechat(const WechatRequest& request,
                                                   const std::function<HttpResult()>& attempt) {
  auto sent = detail::send_with_retry(request.tag, attempt);
  if (sent.result) return std::move(*sent.result);
  log_line(Level::Warn, sent.retried ? request.retry_log : request.network_log, sent.result.error().message);
  return std::nullopt;
}

constexpr WechatRequest kWechatAuthorize{"WechatAuthorize", "[Auth] Authorize URL network error: {}",
                                         "[Auth] Authorize URL retry network error: {}"};
constexpr WechatRequest kWechatPoll{"WechatPoll", "[Auth] Login poll network error: {}",
                                    "[Auth] Login poll retry network error: {}"};
constexpr WechatRequest kWechatExchange{"AuthExchange", "[Auth] Token exchange network error: {}",
                                        "[Auth] Token exchange retry network error: {}"};

Result<WechatExchangeResult> exchange_code_internal(const account_settings::Account& account, std::string_view code) {
  logging::info("[Auth] Exchanging auth code for token");
  auto response = send_wechat(kWechatExchange, [&] { return post_code(account, "/auth/wechat/exchange", code); });
  if (!response) return fail(auth_error(kLoginFailedNetworkZh, kLoginFailedNetwork));
  if (!detail::is_success(*response)) {
    logging::warn("[Auth] Token exchange failed: status={}, body={}", detail::status_text(*response),
                  redact_for_log(response->body));
    if (is_refusal(*response)) return fail(std::string(kSignInRefused));
    return fail(auth_error(kLoginFailedLaterZh, kLoginFailedLater));
  }
  auto parsed = detail::parse<WechatExchangeResult>(response->body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse token response: {}", parsed.error());
    return fail(auth_error(kLoginFailedLaterZh, kLoginFailedLater));
  }
  logging::info("[Auth] Token obtained for user: {}", logging::mask_secret(parsed->user.id));
  return std::move(*parsed);
}

}  // namespace

// --- Browser sign-in commands ---

Result<GoogleAuthorizeResult> google_get_authorize_url(const account_settings::Account& account, platform::Shell*,
                                                       pending_sign_ins::PendingSignIns& pending) {
  std::string page = account.current()->web_login_url;
  if (unicode_text::trim(page).empty()) return fail(std::string(kGoogleOnlyInternational));
  auto started = start_supabase_desktop_login_internal(account);
  if (!started) return fail(started.error());
  auto url = build_google_oauth_web_login_url(page, started->state);
  if (!url) return fail(url.error());
  pending.remember(started->state, started->expiresInSeconds);
  logging::info("[Auth] Google browser login URL prepared");
  return GoogleAuthorizeResult{std::move(*url), std::move(started->state)};
}

Result<WechatPollResult> google_poll_login(const account_settings::Account& account, std::string_view state) {
  return poll_supabase_desktop_login_internal(account, state);
}

Result<AuthSessionView> login_with_supabase_auth_code(const account_settings::Account& account, std::string_view code,
                                                      config::AppState& state, secure_storage::TokenStore& tokens,
                                                      pending_sign_ins::PendingSignIns& pending, platform::Shell* app) {
  return persist_exchange(account, exchange_supabase_desktop_code_internal(account, code), state, tokens, pending, app,
                          kSourceGoogleHandoff);
}

Result<AuthSessionView> login_with_supabase_callback(const account_settings::Account& account,
                                                     std::string_view callback_url, std::string_view expected_state,
                                                     config::AppState& state, secure_storage::TokenStore& tokens,
                                                     pending_sign_ins::PendingSignIns& pending, platform::Shell* app) {
  auto access_token = parse_supabase_oauth_callback_url(callback_url, expected_state);
  if (!access_token) return fail(access_token.error());
  // A page may hand over a state it read anywhere; only a sign-in this
  // program started, once, and in time, may end here.
  if (!pending.take(expected_state)) {
    logging::warn("[Auth] Ignored sign-in callback: no pending sign-in has its state");
    return fail(std::string(kStateVerificationFailed));
  }
  return persist_exchange(account, exchange_supabase_access_token_internal(account, *access_token), state, tokens,
                          pending, app, kSourceGoogleCallback);
}

// --- WeChat sign-in commands ---

Result<WechatAuthorizeResult> wechat_get_authorize_url(const account_settings::Account& account) {
  logging::info("[Auth] Requesting WeChat authorize URL");
  std::string url = account.url_for("/auth/wechat/authorize?type=pc&format=json");
  auto response = send_wechat(kWechatAuthorize, [&] {
    return detail::send("GET", url, {{"Accept", "application/json"}}, {}, detail::kRequestTimeout);
  });
  if (!response) return fail(std::string(kAuthorizeLinkNetwork));
  if (!detail::is_success(*response)) {
    logging::warn("[Auth] Authorize URL request failed: status={}, body={}", detail::status_text(*response),
                  redact_for_log(response->body));
    return fail(std::string(kAuthorizeLinkLater));
  }
  auto parsed = detail::parse<WechatAuthorizeResult>(response->body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse authorize URL response: {}", parsed.error());
    return fail(std::string(kAuthorizeLinkLater));
  }
  logging::info("[Auth] WeChat authorize URL obtained, state prefix: {}...", state_prefix(parsed->state));
  return std::move(*parsed);
}

Result<WechatPollResult> wechat_poll_login(const account_settings::Account& account, std::string_view state) {
  // The state travels form-encoded, so that no character of it can change
  // what the query says.
  std::string url = account.url_for("/auth/wechat/poll?") + net::url::form_encode({{"state", std::string(state)}});
  auto response = send_wechat(kWechatPoll, [&] { return detail::send("GET", url, {}, {}, detail::kPollTimeout); });
  if (!response) return fail(std::string(kLoginStatusNetwork));
  auto parsed = detail::parse<WechatPollResult>(response->body);
  if (!parsed) {
    logging::warn("[Auth] Failed to parse poll result: HTTP {}, error: {}", detail::status_text(*response),
                  parsed.error());
    return fail(std::string(kLoginStatusLater));
  }
  logging::trace("[Auth] Poll status: {}", parsed->status);
  return std::move(*parsed);
}

Result<AuthSessionView> login_with_wechat_code(const account_settings::Account& account, std::string_view code,
                                               config::AppState& state, secure_storage::TokenStore& tokens,
                                               platform::Shell* app) {
  auto exchanged = exchange_code_internal(account, code);
  if (!exchanged) return fail(exchanged.error());
  auto profile = fetch_profile_internal(account, exchanged->token);
  if (!profile) return fail(profile.error());
  auto membership = fetch_membership_internal(account, exchanged->token);
  if (!membership) {
    if (membership.error().session_expired) return fail(std::string(kAuthExpired));
    logging::warn("[Auth] Failed to fetch membership, defaulting to free: {}", membership.error().message);
    MembershipInfo free;
    free.tier = "free";
    free.tierDisplayName = "免费版";
    membership = std::move(free);
  }
  return persist_auth_session(account, std::move(exchanged->token), std::move(*profile), std::move(*membership), state,
                              tokens, app, kSourceWechat);
}

}  // namespace membership_commands
