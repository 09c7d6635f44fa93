// The account side's pure parts: URL builders, the callback check, the
// application error mapping, the reply records, log redaction and the
// pending browser sign-ins.
#include <gtest/gtest.h>

#include <memory>

#include "account/account_settings.hpp"
#include "account/membership_commands.hpp"
#include "account/pending_sign_ins.hpp"
#include "base/build_info.hpp"
#include "config/record.hpp"
#include "rt/clock.hpp"

namespace {

namespace mc = membership_commands;
namespace record = config::record;
using namespace std::chrono_literals;

std::string scheme() { return std::string(build_info::bundle_identifier()); }

class HelpersTest : public ::testing::Test {
 protected:
  account_settings::Account account_{[] {
    account_settings::Settings s;
    s.api_base_url = "https://api.test";
    s.web_login_url = "https://web.test/auth/login";
    return s;
  }()};
};

TEST_F(HelpersTest, PollAndLoginUrlsCarryTheStateFormEncoded) {
  EXPECT_EQ(*mc::supabase_desktop_poll_url(account_, "a b&c=d/é"),
            "https://api.test/v1/auth/supabase/desktop/poll?state=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*mc::build_google_oauth_web_login_url("https://web.test/auth/login", "s 1"),
            "https://web.test/auth/login?state=s+1");
  EXPECT_EQ(*mc::build_google_oauth_web_login_url("https://web.test/login?lang=en", "x&y"),
            "https://web.test/login?lang=en&state=x%26y");
  EXPECT_EQ(mc::build_google_oauth_web_login_url("not a url", "s").error(), mc::kInvalidCallbackConfiguration);
  account_settings::Account broken{account_settings::Settings{"::no scheme", "", "", ""}};
  EXPECT_EQ(mc::supabase_desktop_poll_url(broken, "s").error(), mc::kGoogleUnavailable);
}

TEST_F(HelpersTest, CallbackIsCheckedInOrder) {
  std::string base = scheme() + "://auth/callback";
  struct Case {
    std::string url;
    std::string expected_state;
    Result<std::string> outcome;
  } cases[] = {
      {base + "?state=s1#access_token=tok%2B1&token_type=bearer", "s1", std::string("tok+1")},
      {base + "?state=s1&state=s2#access_token=t", "s1", std::string("t")},
      {"other-scheme://auth/callback?state=s1#access_token=t", "s1", fail(std::string(mc::kInvalidCallback))},
      {scheme() + "://login/callback?state=s1#access_token=t", "s1", fail(std::string(mc::kInvalidCallback))},
      {scheme() + "://auth/other?state=s1#access_token=t", "s1", fail(std::string(mc::kInvalidCallback))},
      {"not a url", "s1", fail(std::string(mc::kInvalidCallback))},
      {base + "?state=s2#access_token=t", "s1", fail(std::string(mc::kStateVerificationFailed))},
      {base + "?state=#access_token=t", "", fail(std::string(mc::kStateVerificationFailed))},
      {base + "#access_token=t", "s1", fail(std::string(mc::kStateVerificationFailed))},
      {base + "?state=s1#error=access_denied&access_token=t", "s1", fail(std::string(mc::kGoogleFailed))},
      {base + "?state=s1#error=+&access_token=t", "s1", std::string("t")},
      {base + "?state=s1#access_token=+", "s1", fail(std::string(mc::kGoogleCallbackMissingData))},
      {base + "?state=s1", "s1", fail(std::string(mc::kGoogleCallbackMissingData))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc::parse_supabase_oauth_callback_url(c.url, c.expected_state), c.outcome) << c.url;
  }
}

TEST_F(HelpersTest, ApplicationFailuresMapToUserTexts) {
  const std::string tr_fallback = "Failed to submit Total Recall application. Please try again later";
  const std::string chat_fallback = "Failed to submit Chat application. Please try again later";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string total_recall;
  } cases[] = {
      {401, R"({"error":"empty_application"})", "AUTH_EXPIRED"},
      {403, R"({"error":"unauthorized"})", "NOT_LOGGED_IN"},
      {400, R"({"message":"empty_application"})", "Application content cannot be empty"},
      {400, R"({"error":"application_too_large"})", "Application content is too long. Please shorten it and try again"},
      {400, R"({"error":"other","message":"empty_application"})", tr_fallback},
      {400, R"({"error":"Empty_Application"})", tr_fallback},
      {400, R"({"error":"unauthorized","error":"unauthorized"})", tr_fallback},
      {500, "plain text", tr_fallback},
      {500, "", tr_fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc::total_recall_application_error_message(c.status, c.body), c.total_recall) << c.body;
    std::string chat = c.total_recall == tr_fallback ? chat_fallback : c.total_recall;
    EXPECT_EQ(mc::chat_application_error_message(c.status, c.body), chat) << c.body;
  }
}

TEST_F(HelpersTest, RecordsReadAndWriteInTheirForms) {
  auto poll = record::from_text<mc::WechatPollResult>(R"({"status":"pending","extra":1})");
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_EQ(record::to_compact(*poll), R"({"status":"pending","code":null,"user":null,"error":null})");
  EXPECT_FALSE(record::from_text<mc::WechatPollResult>(R"({"code":"c"})"));

  auto empty = record::from_text<mc::TotalRecallApplicationAccess>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(record::to_compact(*empty), R"({"status":"","allowed":false,"submittedAt":null,"reviewedAt":null})");
  EXPECT_FALSE(record::from_text<mc::TotalRecallApplicationAccess>(R"({"status":"a","status":"b"})"));
  EXPECT_FALSE(record::from_text<mc::TotalRecallApplicationAccess>(""));

  EXPECT_TRUE(record::from_text<mc::FeatureGrantsResponse>("{}")->enabledFeatures.empty());
  EXPECT_FALSE(record::from_text<mc::UserMeResponse>(R"({"user":{"displayName":"A"}})"));
  EXPECT_FALSE(record::from_text<mc::UserMeResponse>(R"({})"));

  mc::AuthSessionView view;
  view.user.id = "u1";
  view.user.displayName = "";
  view.membership.tier = "free";
  view.sessionPersisted = false;
  std::string written = record::to_compact(view);
  EXPECT_EQ(written.find(R"({"user":{"id":"u1","displayName":"","avatarUrl":null},"membership":{"tier":"free")"), 0u)
      << written;
  EXPECT_NE(written.find(R"("sessionPersisted":false})"), std::string::npos) << written;

  auto usage = record::from_text<mc::UsageInfo>(
      R"({"speech":{"usedMinutes":12.5,"quotaMinutes":600,"isUnlimited":false},"resetDate":"2026-02-01"})");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(record::to_compact(*usage),
            R"({"speech":{"usedMinutes":12.5,"quotaMinutes":600,"isUnlimited":false},"assistant":null,)"
            R"("resetDate":"2026-02-01"})");
}

TEST_F(HelpersTest, LoggedBodiesHideTokensCodesAndIds) {
  std::string json = mc::redact_for_log(
      R"({"status":"completed","code":"c-123","user":{"id":"u-9","name":"Ann"},"token":"t","list":[{"accessToken":"a"}]})");
  EXPECT_EQ(json.find("c-123"), std::string::npos);
  EXPECT_EQ(json.find("u-9"), std::string::npos);
  EXPECT_EQ(json.find("\"t\""), std::string::npos);
  EXPECT_EQ(json.find("\"a\""), std::string::npos);
  EXPECT_NE(json.find("completed"), std::string::npos);
  EXPECT_NE(json.find("Ann"), std::string::npos);
  EXPECT_EQ(mc::redact_for_log("bad gateway token=abc").find("abc"), std::string::npos);
  EXPECT_LE(mc::redact_for_log(std::string(10000, 'x')).size(), 4096u + 3);
}

TEST(PendingSignIns, AStateIsTakenOnceAndOnlyBeforeItExpires) {
  rt::ManualClock clock;
  pending_sign_ins::PendingSignIns pending(clock);
  pending.remember("s1", std::nullopt);
  pending.remember("s2", 30.0);
  EXPECT_FALSE(pending.take("unknown"));
  EXPECT_TRUE(pending.take("s1"));
  EXPECT_FALSE(pending.take("s1"));
  clock.advance(31s);
  EXPECT_FALSE(pending.take("s2"));

  pending.remember("s3", 5000.0);  // longer than the front end keeps a state
  clock.advance(pending_sign_ins::kPendingSignInLifetime);
  EXPECT_FALSE(pending.take("s3"));

  for (int i = 0; i < 20; ++i) pending.remember("many" + std::to_string(i), std::nullopt);
  EXPECT_FALSE(pending.take("many0"));
  EXPECT_TRUE(pending.take("many19"));
}

}  // namespace
