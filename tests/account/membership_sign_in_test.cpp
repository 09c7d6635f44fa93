// The sign-in flows against the loopback account service: the browser flow
// (start, poll, code exchange, callback with its state check) and the WeChat
// flow (authorize, poll, exchange, profile, membership with the free
// fallback), and what a sign-in stores or, when it fails, does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "account_fixture.hpp"
#include "base/build_info.hpp"
#include "config/record.hpp"

namespace {

namespace mc = membership_commands;
namespace record = config::record;
using test_support::HttpExchange;

constexpr std::string_view kExchangeReply =
    R"({"token":"session-1","user":{"id":"u1","displayName":"Ann","avatarUrl":null},"membership":{"tier":"pro"}})";

std::string callback(std::string_view state, std::string_view token = "at-1") {
  return fmt::format("{}://auth/callback?state={}#access_token={}", build_info::bundle_identifier(), state, token);
}

class SignInTest : public AccountTest {
 protected:
  // What a successful sign-in leaves behind.
  void expect_signed_in(const std::string& token, const std::string& user_id, const std::string& source) {
    EXPECT_EQ(state_.session_token->get(), token);
    EXPECT_EQ(store_->item(), token);
    auto auth = state_.config_snapshot().auth;
    ASSERT_TRUE(auth && auth->user);
    EXPECT_EQ(auth->user->id, user_id);
    auto link = nlohmann::json::parse(wait_request(api_, "/v1/identity/link").body);
    EXPECT_EQ(link["source"], source);
    EXPECT_EQ(api_.requests("/v1/identity/link").back().header("authorization"), "Bearer " + token);
  }

  void expect_signed_out() {
    EXPECT_EQ(state_.session_token->get(), std::nullopt);
    EXPECT_EQ(store_->item(), std::nullopt);
    EXPECT_FALSE(state_.config_snapshot().auth);
    settle();
    EXPECT_TRUE(api_.requests("/v1/identity/link").empty());
  }
};

TEST_F(SignInTest, BrowserStartAnswersTheLoginPageWithTheState) {
  api_.answer("/v1/auth/supabase/desktop/start", 200, R"({"state":"st 1","expiresInSeconds":300})");
  auto started = mc::google_get_authorize_url(account_, &shell_, pending_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->url, "https://web.test/auth/login?state=st+1");
  EXPECT_EQ(started->state, "st 1");
  auto start = api_.requests("/v1/auth/supabase/desktop/start").at(0);
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.header("content-type"), "application/json");
  EXPECT_EQ(start.body, "");

  api_.answer("/v1/auth/supabase/desktop/start", 503, "");
  EXPECT_EQ(mc::google_get_authorize_url(account_, &shell_, pending_).error(), mc::kGoogleUnavailable);
  api_.answer("/v1/auth/supabase/desktop/start", 200, R"({"expiresInSeconds":300})");
  EXPECT_EQ(mc::google_get_authorize_url(account_, &shell_, pending_).error(), mc::kLoginFailedLater);

  account_settings::Account no_page{account_settings::Settings{api_.base_url(), " ", "", ""}};
  std::size_t before = api_.requests().size();
  EXPECT_EQ(mc::google_get_authorize_url(no_page, &shell_, pending_).error(), mc::kGoogleOnlyInternational);
  EXPECT_EQ(api_.requests().size(), before);
}

TEST_F(SignInTest, BrowserPollPassesRecordsThroughAndHidesFailures) {
  struct Case {
    int status;
    std::string body;
    Result<std::string> answer;
  } cases[] = {
      {200, R"({"status":"completed","code":"c1","user":{"id":"u1"}})",
       std::string(R"({"status":"completed","code":"c1","user":{"id":"u1"},"error":null})")},
      {404, R"({"status":"not_found"})", std::string(R"({"status":"not_found","code":null,"user":null,"error":null})")},
      {410, R"({"status":"expired"})", std::string(R"({"status":"expired","code":null,"user":null,"error":null})")},
      {200, "not json", fail(std::string(mc::kLoginFailedLater))},
      {500, R"({"status":"failed","code":"c-secret"})", fail(std::string(mc::kLoginFailedLater))},
  };
  for (const auto& c : cases) {
    api_.answer("/v1/auth/supabase/desktop/poll", c.status, c.body);
    logging::Capture capture;
    auto polled = mc::google_poll_login(account_, "a&b");
    Result<std::string> answer = polled ? Result<std::string>(record::to_compact(*polled)) : fail(polled.error());
    EXPECT_EQ(answer, c.answer) << c.body;
    EXPECT_FALSE(capture.contains("c-secret"));
  }
  EXPECT_EQ(api_.requests("/v1/auth/supabase/desktop/poll").at(0).query, "state=a%26b");
}

TEST_F(SignInTest, CodeExchangeStoresTheSession) {
  api_.answer("/v1/auth/supabase/desktop/exchange", 200, std::string(kExchangeReply));
  api_.answer("/v1/identity/link", 200, "");
  auto session = mc::login_with_supabase_auth_code(account_, "code 1", state_, tokens_, pending_, &shell_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(record::to_compact(*session).find(R"({"user":{"id":"u1","displayName":"Ann","avatarUrl":null},"membership":{"tier":"pro")"),
            0u);
  EXPECT_TRUE(session->sessionPersisted);
  EXPECT_EQ(api_.requests("/v1/auth/supabase/desktop/exchange").at(0).body, R"({"code":"code 1"})");
  expect_signed_in("session-1", "u1", "desktop_login_google_browser_handoff");
}

TEST_F(SignInTest, CodeExchangeFailuresStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string_view text;
  } cases[] = {
      {400, R"({"error":"invalid_code"})", mc::kGoogleExpired},
      {400, "not json", mc::kLoginFailedLater},
      {500, R"({"error":"invalid_token"})", mc::kLoginFailedLater},
      {200, R"({"token":"t","user":{"displayName":"no id"},"membership":{}})", mc::kLoginFailedLater},
  };
  for (const auto& c : cases) {
    api_.answer("/v1/auth/supabase/desktop/exchange", c.status, c.body);
    EXPECT_EQ(mc::login_with_supabase_auth_code(account_, "c", state_, tokens_, pending_, &shell_).error(), c.text)
        << c.body;
  }
  expect_signed_out();
}

TEST_F(SignInTest, CallbackIsAcceptedOnceForAPendingSignIn) {
  api_.answer("/v1/auth/supabase/exchange", 200, std::string(kExchangeReply));
  api_.answer("/v1/identity/link", 200, "");
  // A state this program never issued: ignored, nothing sent, the token not logged.
  logging::Capture capture;
  EXPECT_EQ(mc::login_with_supabase_callback(account_, callback("forged"), "forged", state_, tokens_, pending_, &shell_)
                .error(),
            mc::kStateVerificationFailed);
  EXPECT_TRUE(api_.requests("/v1/auth/supabase/exchange").empty());
  EXPECT_FALSE(capture.contains("at-1"));

  pending_.remember("st1", std::nullopt);
  EXPECT_EQ(
      mc::login_with_supabase_callback(account_, callback("st1"), "other", state_, tokens_, pending_, &shell_).error(),
      mc::kStateVerificationFailed);
  auto session = mc::login_with_supabase_callback(account_, callback("st1"), "st1", state_, tokens_, pending_, &shell_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(api_.requests("/v1/auth/supabase/exchange").at(0).body, R"({"accessToken":"at-1"})");
  EXPECT_EQ(api_.requests("/v1/auth/supabase/exchange").at(0).header("authorization"), "");
  expect_signed_in("session-1", "u1", "desktop_login_google");

  EXPECT_EQ(
      mc::login_with_supabase_callback(account_, callback("st1"), "st1", state_, tokens_, pending_, &shell_).error(),
      mc::kStateVerificationFailed);
  EXPECT_EQ(api_.requests("/v1/auth/supabase/exchange").size(), 1u);
}

TEST_F(SignInTest, TokenExchangeErrorCodesAndItsOneRetry) {
  struct Case {
    int status;
    std::string code;
    std::string_view text;
  } cases[] = {
      {401, "invalid_token", mc::kGoogleExpired},
      {401, "invalid_response", mc::kGoogleExpired},
      {401, "auth_provider_not_enabled", mc::kGoogleUnavailable},
      {401, "supabase_auth_not_configured", mc::kGoogleUnavailable},
      {500, "Invalid_Token", mc::kLoginFailedLater},
      {500, "", mc::kLoginFailedLater},
      // Any other code of a refusal: the service turned the sign-in down.
      {401, "", mc::kSignInRefused},
      {403, "Invalid_Token", mc::kSignInRefused},
  };
  for (const auto& c : cases) {
    pending_.remember("st", std::nullopt);
    api_.answer("/v1/auth/supabase/exchange", c.status, nlohmann::json{{"error", c.code}}.dump());
    EXPECT_EQ(
        mc::login_with_supabase_callback(account_, callback("st"), "st", state_, tokens_, pending_, &shell_).error(),
        c.text)
        << c.code;
  }
  int calls = 0;
  api_.on("/v1/auth/supabase/exchange", [&](HttpExchange& ex) {
    ++calls;
    ex.reset();
  });
  pending_.remember("st", std::nullopt);
  logging::Capture capture;
  EXPECT_EQ(
      mc::login_with_supabase_callback(account_, callback("st"), "st", state_, tokens_, pending_, &shell_).error(),
      mc::kLoginFailedNetwork);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(capture.contains("[SupabaseAuthExchange] transport_retry"));
  EXPECT_TRUE(capture.contains("[Auth] Supabase token exchange retry network error: "));
  expect_signed_out();
}

TEST_F(SignInTest, AFailedConfigWriteTakesTheTokenBackOut) {
  api_.answer("/v1/auth/supabase/desktop/exchange", 200, std::string(kExchangeReply));
  state_.file->log_parse_failed("test", "broken");
  logging::Capture capture;
  EXPECT_EQ(mc::login_with_supabase_auth_code(account_, "c", state_, tokens_, pending_, &shell_).error(),
            mc::kLoginFailedLater);
  EXPECT_TRUE(capture.contains("[Auth] Failed to save config after login: "));
  EXPECT_EQ(store_->store_calls(), 1);
  expect_signed_out();
}

TEST_F(SignInTest, ARefusingSecretStoreKeepsTheSessionForThisRunOnly) {
  api_.answer("/v1/auth/supabase/desktop/exchange", 200, std::string(kExchangeReply));
  api_.answer("/v1/identity/link", 200, "");
  store_->fail_store("no secret service");
  logging::Capture capture;
  auto session = mc::login_with_supabase_auth_code(account_, "c", state_, tokens_, pending_, &shell_);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->sessionPersisted);
  EXPECT_TRUE(capture.contains("[Auth] Keychain store failed (session-only): no secret service"));
  EXPECT_EQ(state_.session_token->get(), "session-1");
  EXPECT_TRUE(state_.config_snapshot().auth);
  EXPECT_FALSE(capture.contains("session-1"));
  EXPECT_FALSE(capture.contains("u1"));
}

TEST_F(SignInTest, WechatAuthorizeAndPoll) {
  api_.answer("/auth/wechat/authorize", 200, R"({"url":"https://open.weixin.test/qr","state":"abcdefghijk"})");
  logging::Capture capture;
  auto authorized = mc::wechat_get_authorize_url(account_);
  ASSERT_TRUE(authorized) << authorized.error();
  EXPECT_EQ(record::to_compact(*authorized), R"({"url":"https://open.weixin.test/qr","state":"abcdefghijk"})");
  auto seen = api_.requests("/auth/wechat/authorize").at(0);
  EXPECT_EQ(seen.query, "type=pc&format=json");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_TRUE(capture.contains("state prefix: abcdefgh..."));

  api_.answer("/auth/wechat/authorize", 502, "bad gateway");
  EXPECT_EQ(mc::wechat_get_authorize_url(account_).error(),
            edition::text("获取授权链接失败，请稍后重试", "Failed to get authorization link. Please try again later"));
  api_.answer("/auth/wechat/authorize", 200, "<html>");
  EXPECT_EQ(mc::wechat_get_authorize_url(account_).error(),
            edition::text("获取授权链接失败，请稍后重试", "Failed to get authorization link. Please try again later"));

  api_.answer("/auth/wechat/poll", 500, R"({"status":"pending"})");
  EXPECT_EQ(mc::wechat_poll_login(account_, "a+b&c=d")->status, "pending");
  EXPECT_EQ(api_.requests("/auth/wechat/poll").at(0).query, "state=a%2Bb%26c%3Dd");
  api_.answer("/auth/wechat/poll", 200, "oops");
  EXPECT_EQ(mc::wechat_poll_login(account_, "s").error(),
            edition::text("查询登录状态失败，请稍后重试", "Failed to check login status. Please try again later"));
}

TEST_F(SignInTest, WechatCodeSignsInWithTheProfileAndMembership) {
  api_.answer("/auth/wechat/exchange", 200, R"({"token":"wx-token","user":{"id":"exchange-id"}})");
  api_.answer("/auth/me", 200, R"({"user":{"id":"me-id","displayName":"微信用户"}})");
  api_.answer("/memberships/my", 503, "");
  api_.answer("/v1/identity/link", 200, "");
  auto session = mc::login_with_wechat_code(account_, "wx-code", state_, tokens_, &shell_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->user.id, "me-id");
  EXPECT_EQ(session->membership.tier, "free");
  EXPECT_EQ(session->membership.tierDisplayName, "免费版");
  EXPECT_EQ(api_.requests("/auth/wechat/exchange").at(0).body, R"({"code":"wx-code"})");
  EXPECT_EQ(api_.requests("/auth/me").at(0).header("authorization"), "Bearer wx-token");
  expect_signed_in("wx-token", "me-id", "desktop_login");
}

TEST_F(SignInTest, WechatCodeFailuresStoreNothing) {
  api_.answer("/auth/wechat/exchange", 200, R"({"token":"wx-token","user":{"id":"x"}})");
  api_.answer("/auth/me", 500, "");
  EXPECT_EQ(mc::login_with_wechat_code(account_, "c", state_, tokens_, &shell_).error(),
            "Failed to load account information. Please try again later");
  EXPECT_TRUE(api_.requests("/memberships/my").empty());

  api_.answer("/auth/me", 200, R"({"user":{"id":"me"}})");
  api_.answer("/memberships/my", 401, "");
  EXPECT_EQ(mc::login_with_wechat_code(account_, "c", state_, tokens_, &shell_).error(), "AUTH_EXPIRED");

  api_.answer("/auth/wechat/exchange", 400, R"({"token":"leaked"})");
  logging::Capture capture;
  EXPECT_EQ(mc::login_with_wechat_code(account_, "c", state_, tokens_, &shell_).error(),
            mc::auth_error(mc::kLoginFailedLaterZh, mc::kLoginFailedLater));
  EXPECT_FALSE(capture.contains("leaked"));
  expect_signed_out();
}

// The service turning a sign-in down is said as such, not as a network
// fault or a hiccup to try again later; nothing is stored.
TEST_F(SignInTest, ASignInTheServiceRefusesIsSaidToBeRefused) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    api_.answer("/auth/wechat/exchange", status, R"({"error":"account_disabled"})");
    EXPECT_EQ(mc::login_with_wechat_code(account_, "c", state_, tokens_, &shell_).error(), mc::kSignInRefused);
    api_.answer("/v1/auth/supabase/desktop/exchange", status, R"({"error":"account_disabled"})");
    EXPECT_EQ(mc::login_with_supabase_auth_code(account_, "c", state_, tokens_, pending_, &shell_).error(),
              mc::kSignInRefused);
  }
  // An expired code is still an expired code.
  api_.answer("/v1/auth/supabase/desktop/exchange", 401, R"({"error":"invalid_code"})");
  EXPECT_EQ(mc::login_with_supabase_auth_code(account_, "c", state_, tokens_, pending_, &shell_).error(),
            mc::kGoogleExpired);
  EXPECT_NE(std::string(mc::kSignInRefused).find(edition::text("拒绝", "refused")), std::string::npos);
  expect_signed_out();
}

}  // namespace
