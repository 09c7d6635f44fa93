// The authorised account requests against the loopback account service:
// what each read sends and answers, its failure texts, the one transport
// retry, the identity link, sign-out, the member warm-up and the feature
// applications.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "config/record.hpp"
#include "config/store/transactions.hpp"
#include "support/net_scopes.hpp"
#include "shell/app_state.hpp"

namespace {

namespace mc = membership_commands;
namespace record = config::record;
using namespace std::chrono_literals;
using test_support::HttpExchange;

// One row per read: its command, path, a reply and the answer it gives.
struct Read {
  std::string name;
  std::string path;
  std::function<Result<std::string>(const account_settings::Account&, const config::AppState&)> command;
  std::string reply;
  std::string answer;
  std::string network_text;
  std::string later_text;
  std::string tag;
};

template <class T>
Result<std::string> compact(Result<T> r) {
  if (!r) return fail(r.error());
  return record::to_compact(*r);
}

std::vector<Read> reads() {
  return {
      {"profile", "/auth/me",
       [](const account_settings::Account& a, const config::AppState& s) {
         return compact(mc::fetch_user_profile(a, s));
       },
       R"({"user":{"id":"u1","displayName":null}})", R"({"id":"u1","displayName":"","avatarUrl":null})",
       "Failed to load account information. Check your network and try again",
       "Failed to load account information. Please try again later", "AuthUserProfile"},
      {"membership", "/memberships/my",
       [](const account_settings::Account& a, const config::AppState& s) {
         return compact(mc::fetch_membership(a, s));
       },
       R"({"tier":"pro","tierDisplayName":"Pro","isVip":true,"limits":{"aiRequestsPerDay":50}})",
       R"({"tier":"pro","tierDisplayName":"Pro","expiresAt":null,"daysRemaining":null,"permissions":null,)"
       R"("limits":{"aiRequestsPerDay":50},"isVip":true,"hasEverBeenMember":null})",
       "Failed to load membership information. Check your network and try again",
       "Failed to load membership information. Please try again later", "Membership"},
      {"usage", "/v1/member/usage",
       [](const account_settings::Account& a, const config::AppState& s) { return compact(mc::fetch_usage(a, s)); },
       R"({"speech":{"usedMinutes":3,"quotaMinutes":600,"isUnlimited":false},)"
       R"("assistant":{"usedCredits":1,"creditQuota":10,"isUnlimited":false},"resetDate":"2026-02-01"})",
       R"({"speech":{"usedMinutes":3,"quotaMinutes":600,"isUnlimited":false},)"
       R"("assistant":{"usedCredits":1,"creditQuota":10,"isUnlimited":false},"resetDate":"2026-02-01"})",
       "Failed to load usage information. Check your network and try again",
       "Failed to load usage information. Please try again later", "Usage"},
      {"feature grants", "/v1/features/my",
       [](const account_settings::Account& a, const config::AppState& s) {
         return compact(mc::fetch_feature_grants(a, s));
       },
       "{}", R"({"enabledFeatures":[]})", "Failed to check lab access. Check your network and try again",
       "Failed to check lab access. Please try again later", "FeatureGrants"},
  };
}

class RequestsTest : public AccountTest {};

TEST_F(RequestsTest, ReadsSendTheBearerTokenAndAnswerTheRecord) {
  sign_in("tok 1");
  for (const auto& read : reads()) {
    api_.answer(read.path, 200, read.reply);
    auto answer = read.command(account_, state_);
    ASSERT_TRUE(answer) << read.name << ": " << answer.error();
    EXPECT_EQ(*answer, read.answer) << read.name;
    auto seen = api_.requests(read.path).at(0);
    EXPECT_EQ(seen.method, "GET") << read.name;
    EXPECT_EQ(seen.header("authorization"), "Bearer tok 1") << read.name;
    EXPECT_EQ(seen.header("x-app-version"), PLINVA_VERSION);
    EXPECT_EQ(seen.header("x-app-platform"), "linux");
  }
}

TEST_F(RequestsTest, ReadsWithoutATokenSendNothing) {
  for (const auto& read : reads()) EXPECT_EQ(read.command(account_, state_).error(), "NOT_LOGGED_IN") << read.name;
  state_.session_token->set("");
  api_.answer("/auth/me", 200, R"({"user":{"id":"u"}})");
  EXPECT_TRUE(mc::fetch_user_profile(account_, state_)) << "an empty token is still a token";
  EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(RequestsTest, ReadFailuresGiveTheReadsTextsAndLogTheCause) {
  sign_in();
  for (const auto& read : reads()) {
    api_.answer(read.path, 401, R"({"error":"invalid_token"})");
    EXPECT_EQ(read.command(account_, state_).error(), "AUTH_EXPIRED") << read.name;
    EXPECT_EQ(state_.session_token->get(), "tok") << "the session stays";

    logging::Capture capture;
    api_.answer(read.path, 500, R"({"detail":"boom","token":"secret-t"})");
    EXPECT_EQ(read.command(account_, state_).error(), read.later_text) << read.name;
    EXPECT_TRUE(capture.contains("status=500 Internal Server Error")) << read.name;
    if (read.path == "/v1/features/my") {
      EXPECT_TRUE(capture.contains("body_len=36"));
    } else {
      EXPECT_TRUE(capture.contains("boom")) << read.name;
    }
    EXPECT_FALSE(capture.contains("secret-t")) << read.name;

    api_.answer(read.path, 200, "not json");
    EXPECT_EQ(read.command(account_, state_).error(), read.later_text) << read.name;
  }
  api_.answer("/auth/me", 200, R"({"user":{"displayName":"no id"}})");
  EXPECT_EQ(mc::fetch_user_profile(account_, state_).error(),
            "Failed to load account information. Please try again later");
  api_.answer("/auth/me", 200, R"({"id":"u"})");
  EXPECT_EQ(mc::fetch_user_profile(account_, state_).error(),
            "Failed to load account information. Please try again later");
}

TEST_F(RequestsTest, OneTransportRetryAfterAClientRefresh) {
  sign_in();
  for (const auto& read : reads()) {
    int calls = 0;
    api_.on(read.path, [&](HttpExchange& ex) {
      if (calls++ == 0) {
        ex.reset();
      } else {
        ex.respond(200, read.reply);
      }
    });
    logging::Capture capture;
    auto answer = read.command(account_, state_);
    ASSERT_TRUE(answer) << read.name << ": " << answer.error();
    EXPECT_EQ(calls, 2) << read.name;
    EXPECT_TRUE(capture.contains("[" + read.tag + "] transport_retry provider=quenlark_api")) << read.name;
  }
}

TEST_F(RequestsTest, AReadThatCannotConnectTwiceGivesTheNetworkTextAfterTwoAttempts) {
  sign_in();
  std::uint16_t port;
  {
    test_support::HttpServer gone;
    port = gone.port();
  }
  account_settings::Account dead{account_settings::Settings{"http://127.0.0.1:" + std::to_string(port), "", "", ""}};
  for (const auto& read : reads()) {
    logging::Capture capture;
    EXPECT_EQ(read.command(dead, state_).error(), read.network_text) << read.name;
    EXPECT_TRUE(capture.contains("retry network error")) << read.name;
  }

  // A failure the HTTP layer does not call retryable is not repeated.
  int calls = 0;
  api_.on("/auth/me", [&](HttpExchange& ex) {
    ++calls;
    ex.send("garbage\r\n\r\n");
  });
  account_settings::Account live{account_settings::Settings{api_.base_url(), "", "", ""}};
  logging::Capture capture;
  EXPECT_EQ(mc::fetch_user_profile(live, state_).error(),
            "Failed to load account information. Check your network and try again");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.contains("[Auth] Profile fetch network error: "));
}

TEST_F(RequestsTest, IdentityLinkSendsTheInstallIdAndReportsSuccessOnce) {
  api_.answer("/v1/identity/link", 204, "");
  analytics_.answer("/events", 200, "");
  auto user_id = app_state::get_or_create_user_id();
  ASSERT_TRUE(user_id);
  mc::link_identity_best_effort(account_, &shell_, "tok", "desktop_login");
  auto link = api_.requests("/v1/identity/link").at(0);
  EXPECT_EQ(link.method, "POST");
  EXPECT_EQ(link.header("authorization"), "Bearer tok");
  EXPECT_EQ(link.header("content-type"), "application/json");
  EXPECT_EQ(link.body, nlohmann::ordered_json({{"anonymous_user_id", *user_id},
                                               {"source", "desktop_login"},
                                               {"app_version", PLINVA_VERSION},
                                               {"platform", "linux"}})
                           .dump());
  auto event = nlohmann::json::parse(wait_request(analytics_, "/events").body);
  EXPECT_EQ(event["event_name"], "account_linked");
  EXPECT_EQ(event["extra"], (nlohmann::json{{"source", "desktop_login"}, {"link_result", "success"},
                                            {"has_backend_user", true}}));

  api_.answer("/v1/identity/link", 503, "down");
  logging::Capture capture;
  mc::link_identity_best_effort(account_, &shell_, "tok", "desktop_startup");
  EXPECT_TRUE(capture.contains("[Auth] Identity link failed: HTTP 503 Service Unavailable"));
  settle();
  EXPECT_EQ(analytics_.requests("/events").size(), 1u);

  account_settings::Account blank{account_settings::Settings{"  ", "", "", ""}};
  mc::link_identity_best_effort(blank, &shell_, "tok", "desktop_startup");
  EXPECT_EQ(api_.requests("/v1/identity/link").size(), 2u);
}

TEST_F(RequestsTest, RevokeEndsAfterFiveSecondsWithoutAnAnswer) {
  api_.answer("/auth/logout", 200, "ignored");
  {
    logging::Capture capture;
    mc::revoke_server_session(*net_test::test_network(), account_, "tok");
    EXPECT_TRUE(capture.contains("[Auth] Server session revoked"));
    EXPECT_EQ(api_.requests("/auth/logout").at(0).header("authorization"), "Bearer tok");
  }
  api_.answer("/auth/logout", 500, "");
  {
    logging::Capture capture;
    mc::revoke_server_session(*net_test::test_network(), account_, "tok");
    EXPECT_TRUE(capture.contains("[Auth] Server session revoke failed: HTTP 500 Internal Server Error"));
  }
  api_.on("/auth/logout", [](HttpExchange& ex) { ex.hold(); });
  net_test::ManualTime scope;
  logging::Capture capture;
  std::thread revoke([&scope, this] { mc::revoke_server_session(*scope.network, account_, "tok"); });
  ASSERT_TRUE(api_.wait_for_held(1));
  ASSERT_TRUE(scope.clock().wait_for_sleepers(2, 20s));
  scope.clock().advance(5s);
  revoke.join();
  api_.release();
  EXPECT_TRUE(capture.contains("[Auth] Server session revoke timed out"));
}

TEST_F(RequestsTest, LogoutNeverFailsAndSignsTheProgramOut) {
  api_.answer("/auth/logout", 200, "");
  sign_in("tok");
  auto saved = config::update_config_transaction(state_, "test.auth", [](config::AppConfig& c) -> Status {
    c.auth = config::AuthState{config::UserProfile{"u1", "Ann", std::nullopt}, config::MembershipInfo{}, {}};
    c.chat = config::ChatSettings{"approved", std::nullopt, 1, 2, true};
    return {};
  });
  ASSERT_TRUE(saved) << saved.error();
  mc::logout(account_, state_, tokens_, &shell_);
  EXPECT_EQ(state_.session_token->get(), std::nullopt);
  EXPECT_EQ(store_->item(), std::nullopt);
  EXPECT_FALSE(state_.config_snapshot().auth);
  EXPECT_FALSE(state_.config_snapshot().chat->application_status);
  EXPECT_EQ(wait_request(api_, "/auth/logout").header("authorization"), "Bearer tok");

  // Signed out: the item is still deleted, nothing is revoked.
  mc::logout(account_, state_, tokens_, &shell_);
  EXPECT_EQ(store_->remove_calls(), 2);
  settle();
  EXPECT_EQ(api_.requests("/auth/logout").size(), 1u);

  // config.json cannot be written: the running program is signed out anyway.
  sign_in("tok2");
  state_.config->with([](config::AppConfig& c) {
    c.auth = config::AuthState{config::UserProfile{"u1", "Ann", std::nullopt}, std::nullopt, std::nullopt};
  });
  state_.file->log_parse_failed("test", "broken");
  logging::Capture capture;
  store_->fail_remove("keyring locked");
  mc::logout(account_, state_, tokens_, &shell_);
  EXPECT_TRUE(capture.contains("[Auth] Failed to persist logout config: "));
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to delete token: keyring locked"));
  EXPECT_FALSE(state_.config_snapshot().auth);
  EXPECT_EQ(state_.session_token->get(), std::nullopt);
}

TEST_F(RequestsTest, WarmupIsSpacedOutAndNeedsAToken) {
  net_test::ManualTime scope;
  api_.answer("/memberships/my", 401, "");
  mc::prewarm_member_auth_connection(*scope.network, account_, std::nullopt);
  mc::prewarm_member_auth_connection(*scope.network, account_, "   ");
  EXPECT_TRUE(api_.requests().empty());

  mc::prewarm_member_auth_connection(*scope.network, account_, " tok ");
  ASSERT_EQ(api_.requests("/memberships/my").size(), 1u);
  EXPECT_EQ(api_.requests("/memberships/my").at(0).header("authorization"), "Bearer tok");
  logging::Capture capture;
  scope.clock().advance(30s);
  mc::prewarm_member_auth_connection(*scope.network, account_, "tok");
  EXPECT_TRUE(capture.contains("[Auth] Member auth warmup skipped")) << "a 401 counts as a success";
  scope.clock().advance(31s);
  mc::prewarm_member_auth_connection(*scope.network, account_, "tok");
  EXPECT_EQ(api_.requests("/memberships/my").size(), 2u);
}

TEST_F(RequestsTest, ApplicationsSendTheirRequestsAndMapFailures) {
  struct App {
    std::string path;
    std::function<Result<mc::TotalRecallApplicationAccess>(const account_settings::Account&, const config::AppState&)>
        read;
    std::function<Result<mc::TotalRecallApplicationAccess>(const account_settings::Account&, const config::AppState&,
                                                           std::string_view)>
        submit;
    std::string fallback;
  } apps[] = {
      {"/total-recall/application", mc::fetch_total_recall_application_access_internal,
       mc::submit_total_recall_application_internal, "Failed to submit Total Recall application. Please try again later"},
      {"/chat/application", mc::fetch_chat_application_access_internal, mc::submit_chat_application_internal,
       "Failed to submit Chat application. Please try again later"},
  };
  for (const auto& app : apps) {
    EXPECT_EQ(app.read(account_, state_).error(), "NOT_LOGGED_IN");
    EXPECT_EQ(app.submit(account_, state_, "x").error(), "NOT_LOGGED_IN");
  }
  EXPECT_TRUE(api_.requests().empty());
  sign_in();
  for (const auto& app : apps) {
    api_.answer(app.path, 200, "{}");
    EXPECT_EQ(record::to_compact(*app.read(account_, state_)),
              R"({"status":"","allowed":false,"submittedAt":null,"reviewedAt":null})");
    api_.answer(app.path, 201, R"({"status":"pending","allowed":false,"submittedAt":"2026-01-02","x":1})");
    auto submitted = app.submit(account_, state_, "");
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->status, "pending");
    auto post = api_.requests(app.path).back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, R"({"contentMarkdown":""})");
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("authorization"), "Bearer tok");

    logging::Capture capture;
    api_.answer(app.path, 401, R"({"error":"empty_application"})");
    EXPECT_EQ(app.read(account_, state_).error(), "AUTH_EXPIRED");
    EXPECT_TRUE(capture.contains("status=401 Unauthorized, body_len=29"));
    api_.answer(app.path, 400, R"({"message":"empty_application"})");
    EXPECT_EQ(app.submit(account_, state_, "").error(), "Application content cannot be empty");
    api_.answer(app.path, 500, "plain");
    EXPECT_EQ(app.read(account_, state_).error(), app.fallback);
    api_.answer(app.path, 200, R"({"status":"a","status":"b"})");
    EXPECT_NE(app.read(account_, state_).error().find("Please try again later"), std::string::npos);
  }
}

}  // namespace
