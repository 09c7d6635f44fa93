// The member gates: which card blocks a member model, the cards' texts, and
// member errors turned into cards; and the session token's secret store.
#include "base/edition.hpp"
#include "account/member_gates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/membership_commands.hpp"
#include "account/secure_storage.hpp"
#include "agent/llm_client.hpp"
#include "base/logging.hpp"
#include "config/store/app_state.hpp"
#include "platform/fake/secret_store.hpp"
#include "support/model_server.hpp"
#include "support/wait.hpp"

namespace {

using namespace member_gates;

config::AuthState auth_with(config::MembershipInfo m) {
  return config::AuthState{config::UserProfile{"u", "", std::nullopt}, std::move(m), std::nullopt};
}

TEST(MemberGates, SelectedMemberModelIsBlockedByTheRightCard) {
  config::MembershipInfo vip;
  vip.isVip = true;
  config::MembershipInfo allowance;
  allowance.freeAllowance = config::FreeAllowancePolicy{true, std::nullopt, std::nullopt};
  config::MembershipInfo lapsed;
  lapsed.hasEverBeenMember = true;
  config::MembershipInfo lapsed_tier;
  lapsed_tier.expiredFromTier = "pro";
  config::MembershipInfo never;
  never.tier = "free";
  config::MembershipInfo permitted;
  permitted.permissions = std::vector<std::string>{"plinva-fast"};
  struct Case {
    std::optional<config::AuthState> auth;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> kind;
  } cases[] = {
      {std::nullopt, "openai", "gpt", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "plinva_member", std::nullopt, "member-login-required"},
      {auth_with(vip), "plinva_member", "plinva-fast", std::nullopt},
      {auth_with(allowance), "plinva_member", std::nullopt, std::nullopt},
      {auth_with(permitted), "plinva_member", "plinva-fast", std::nullopt},
      {auth_with(permitted), "plinva_member", "plinva-advanced", "member-required"},
      {auth_with(lapsed), "plinva_member", "m", "member-expired"},
      {auth_with(lapsed_tier), "plinva_member", "m", "member-expired"},
      {auth_with(never), "plinva_member", "m", "member-required"},
      {config::AuthState{}, "plinva_member", "m", "member-required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_model_notification_type_for_selected_provider(c.auth, c.provider, c.model), c.kind)
        << c.provider.value_or("-") << " " << c.model.value_or("-");
  }
}

TEST(MemberGates, CardTextsAndMemberErrors) {
  EXPECT_EQ(member_model_notification_message("member-login-required"),
            edition::text("所选模型需要会员，请先登录。", "The selected model requires membership. Please sign in to continue."));
  EXPECT_EQ(member_model_notification_message("member-required"),
            edition::text("所选模型需要会员，升级后即可继续使用。", "The selected model requires membership. Upgrade to continue."));
  EXPECT_EQ(member_model_notification_message("member-expired"),
            edition::text("您的会员已过期，续费后可继续使用所选模型。", "Your membership has expired. Renew to keep using the selected model."));
  EXPECT_EQ(member_model_notification_message("other"), edition::text("所选会员模型暂时不可用。", "The selected membership model is temporarily unavailable."));
  EXPECT_EQ(member_asr_history_error_message("quota-exceeded"),
            edition::text("本月语音识别额度已用完，请查看用量详情。", "Monthly speech recognition quota is used up. Check usage details."));
  EXPECT_EQ(member_asr_history_error_message("member-expired"), member_model_notification_message("member-expired"));

  using Kind = member_gates::MemberFailure::Kind;
  EXPECT_NE(member_asr_notification_payload({Kind::SessionExpired, "token revoked"})->find(R"("reason":"expired")"),
            std::string::npos);
  EXPECT_NE(member_asr_notification_payload({Kind::QuotaExceeded, "600"})->find(edition::text("额度已用完", "quota is used up")),
            std::string::npos);
  EXPECT_FALSE(member_asr_notification_payload({Kind::MembershipRefused, "tier"}));
  EXPECT_EQ(member_agent_quota_notification_payload(),
            edition::kChinese ? R"({"context":"assistant","message":"助手执行积分已用完，请查看用量详情。"})"
                              : R"({"context":"assistant","message":"Agent execution credits are used up. Check usage details."})");

}

// The member agent service's failure as the model client reads it from the
// answer, and the card it gets: by the service's code and the status, never
// by words of the message (a model's or a gateway's sentence may hold any of
// the codes).
TEST(MemberGates, TheAgentServicesFailureGetsItsCardByCodeAndStatus) {
  config::MembershipInfo lapsed;
  lapsed.hasEverBeenMember = true;
  const auto signed_in = std::optional<config::AuthState>(auth_with(lapsed));
  const std::string unavailable = nlohmann::json{{"message", edition::text("模型服务暂时不可用，请稍后重试。",
                                                                           "The model service is temporarily unavailable. Please try again later.")}}
                                      .dump();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<config::AuthState> auth;
    std::optional<std::string> kind;
    std::optional<std::string> payload;
  } cases[] = {
      {"a refused session", 401, R"({"error":"invalid_token"})", signed_in, "member-login-required", std::nullopt},
      {"401 without a body", 401, "", signed_in, "member-login-required", std::nullopt},
      {"the gateway's own code", 400, R"({"error":{"type":"authentication_error","message":"x"}})", signed_in,
       "member-login-required", std::nullopt},
      {"credits used up", 402, R"({"error":{"code":"insufficient_credits","message":"no"}})", signed_in,
       "quota-exceeded", member_agent_quota_notification_payload()},
      {"the code word as the service writes it", 400, R"({"error":"QUOTA_EXCEEDED"})", signed_in, "quota-exceeded",
       member_agent_quota_notification_payload()},
      {"a plan that does not cover it", 403, R"({"error":"tier_required"})", signed_in, "member-expired",
       std::nullopt},
      {"a refusal without a sign-in", 403, "{}", std::nullopt, "member-login-required", std::nullopt},
      {"the gateway timed out", 504, "upstream request timeout", signed_in, "llm-error", unavailable},
      {"the upstream failed", 500, R"({"error":{"code":"upstream_error","message":"x"}})", signed_in, "llm-error",
       unavailable},
      // The words are the model's or the gateway's, not a code.
      {"a server fault that says unauthorized", 500,
       R"({"error":{"message":"upstream tool was unauthorized; quota_exceeded is not the cause"}})", signed_in,
       std::nullopt, std::nullopt},
      {"a bad request that says forbidden", 400,
       R"({"error":{"message":"the word forbidden is not allowed in max_tokens"}})", signed_in, std::nullopt,
       std::nullopt},
      {"a sentence in place of a code", 500, R"({"error":"member_error while reading the tier"})", signed_in,
       std::nullopt, std::nullopt},
      {"a passing rate limit", 429, R"({"error":{"message":"Too many requests, credits_exhausted soon"}})", signed_in,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ModelServer server;
    server.script({test_support::ModelReply::raw(c.status, c.body)});
    std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hi"}}};
    std::vector<nlohmann::json> tools;
    agent::llm_client::LlmRequest request;
    request.messages = &messages;
    request.tools = &tools;
    request.endpoint = server.base_url();
    request.provider = std::string(kMemberProviderId);
    request.model = "plinva-advanced";
    request.api_key = std::string("session");
    auto reply = agent::llm_client::call_with_tools(request, nullptr, {});
    ASSERT_FALSE(reply);
    auto card = member_agent_notification_from_failure(reply.error(), c.auth);
    EXPECT_EQ(card ? std::optional<std::string>(card->kind) : std::nullopt, c.kind) << reply.error().message;
    if (card) EXPECT_EQ(card->payload, c.payload);
  }
}

TEST(SecureStorage, TheTokenLivesInTheGivenStore) {
  secure_storage::TokenStore none;
  EXPECT_EQ(none.store_token("t").error(), secure_storage::kNoSecretStore);
  EXPECT_EQ(none.retrieve_token(), std::nullopt);
  none.delete_token();

  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  secure_storage::TokenStore tokens(store);
  ASSERT_TRUE(tokens.store_token("t1"));
  EXPECT_EQ(store->item(), "t1");
  EXPECT_EQ(tokens.retrieve_token(), "t1");
  store->fail_retrieve("locked");
  logging::Capture capture;
  EXPECT_EQ(tokens.retrieve_token(), std::nullopt);
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to read token: locked"));
  store->fail_retrieve(std::nullopt);
  tokens.delete_token();
  EXPECT_EQ(tokens.retrieve_token(), std::nullopt);
}

// A store that did not answer is not a store without a token: start-up
// removes a sign-in only for the second, the early lookup's answer included.
TEST(SecureStorage, ALookupTellsAStoreThatDidNotAnswerFromOneWithoutAToken) {
  secure_storage::TokenStore none;
  auto without_store = none.look_up_token();
  ASSERT_TRUE(without_store) << "no store holds no token";
  EXPECT_EQ(*without_store, std::nullopt);

  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  secure_storage::TokenStore tokens(store);
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early lookup" : "lookup");
    store->fail_retrieve(std::nullopt);
    tokens.delete_token();
    if (early) tokens.prefetch_token();
    auto empty = tokens.look_up_token();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, std::nullopt);

    ASSERT_TRUE(tokens.store_token("t1"));
    store->fail_retrieve("locked");
    if (early) tokens.prefetch_token();
    auto refused = tokens.look_up_token();
    ASSERT_FALSE(refused) << "taken for no token";
    EXPECT_EQ(refused.error(), "locked");
    store->fail_retrieve(std::nullopt);
    if (early) tokens.prefetch_token();
    EXPECT_EQ(tokens.look_up_token().value_or(std::nullopt), "t1");
  }
}

// The start-up's early lookup answers the first read once, and never with a
// token that a change made since has outdated.
TEST(SecureStorage, AnEarlyLookupAnswersTheFirstReadUnlessTheTokenChangedMeanwhile) {
  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  store->set_item("t1");
  secure_storage::TokenStore tokens(store);
  tokens.prefetch_token();
  ASSERT_TRUE(test_support::wait_until([&] { return store->retrieve_calls() == 1; }));
  EXPECT_EQ(tokens.retrieve_token(), "t1");
  EXPECT_EQ(store->retrieve_calls(), 1) << "the first read asked the store again";
  EXPECT_EQ(tokens.retrieve_token(), "t1");
  EXPECT_EQ(store->retrieve_calls(), 2) << "a later read took the early answer";

  struct Case {
    const char* change;
    std::function<void()> make;
    std::optional<std::string> read;
  };
  for (const auto& c : std::vector<Case>{
           {"stored", [&] { ASSERT_TRUE(tokens.store_token("t3")); }, "t3"},
           {"removed", [&] { tokens.delete_token(); }, std::nullopt},
       }) {
    SCOPED_TRACE(c.change);
    store->set_item("t1");
    const int before = store->retrieve_calls();
    tokens.prefetch_token();
    // The early answer ("t1") is in before the change.
    ASSERT_TRUE(test_support::wait_until([&] { return store->retrieve_calls() > before; }));
    c.make();
    EXPECT_EQ(tokens.retrieve_token(), c.read);
  }

  // A failed early lookup is reported when the token is read.
  store->fail_retrieve("locked");
  const int before = store->retrieve_calls();
  tokens.prefetch_token();
  ASSERT_TRUE(test_support::wait_until([&] { return store->retrieve_calls() > before; }));
  store->fail_retrieve(std::nullopt);
  {
    logging::Capture capture;
    EXPECT_EQ(tokens.retrieve_token(), std::nullopt);
    EXPECT_TRUE(capture.contains("[SecureStorage] Failed to read token: locked"));
  }
}

// A keyring that does not answer: the early lookup is seen as pending (start-up
// then does not wait for it), and the pages are told the sign-in waits.
TEST(SessionToken, ASignInWaitingForAHungSecretStoreIsToldAsWaiting) {
  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  store->set_item("t1");
  store->hold_retrieve(true);
  secure_storage::TokenStore tokens(store);
  tokens.prefetch_token();
  ASSERT_TRUE(test_support::wait_until([&] { return store->retrieve_calls() == 1; }));
  EXPECT_FALSE(tokens.lookup_answered());
  auto state = config::AppState::create();
  state.sign_in_waiting->store(true);
  EXPECT_EQ(membership_commands::require_token(state).error(), "SIGN_IN_WAITING");
  state.sign_in_waiting->store(false);
  EXPECT_EQ(membership_commands::require_token(state).error(), "NOT_LOGGED_IN");
  store->hold_retrieve(false);
  ASSERT_TRUE(test_support::wait_until([&] { return tokens.lookup_answered(); }));
  EXPECT_EQ(tokens.retrieve_token(), "t1");
}

// The program's end with the early lookup still waiting on a keyring that
// never answers: the lookup is ended, so the end does not wait on the bus.
TEST(SessionToken, TheStoresEndCancelsALookupAHungSecretStoreHolds) {
  auto store = std::make_shared<platform::fake::MemorySecretStore>();
  store->set_item("t1");
  store->hold_retrieve(true);
  auto tokens = std::make_unique<secure_storage::TokenStore>(store);
  tokens->prefetch_token();
  ASSERT_TRUE(test_support::wait_until([&] { return store->retrieve_calls() == 1; }));
  auto ended = std::async(std::launch::async, [&] { tokens.reset(); });
  // Only a bound for the failing case: the end either returns without the
  // keyring or waits until the hold is let go here.
  const bool ended_while_held = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  store->hold_retrieve(false);
  ended.wait();
  EXPECT_TRUE(ended_while_held) << "the end waited for the hung lookup";
  // The store itself lives on (another owner may hold it): later calls answer.
  EXPECT_EQ(*store->retrieve(), "t1");
}

TEST(SessionToken, RequireTokenAnswersNotLoggedInWithoutOne) {
  auto state = config::AppState::create();
  EXPECT_EQ(membership_commands::require_token(state).error(), "NOT_LOGGED_IN");
  EXPECT_FALSE(membership_commands::has_session_token(state));
  state.session_token->set("");
  EXPECT_EQ(membership_commands::require_token(state), "");
  EXPECT_FALSE(membership_commands::has_session_token(state));
  state.session_token->set("tok");
  EXPECT_EQ(membership_commands::require_token(state), "tok");
  EXPECT_TRUE(membership_commands::has_session_token(state));
  EXPECT_EQ(membership_commands::get_session_token(state), "tok");
}

}  // namespace
