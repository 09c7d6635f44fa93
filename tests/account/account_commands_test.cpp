// The account commands through the command table (argument decoding, the
// managed state, the answers), the onboarding role report, and the callback
// link's desktop entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/application_copy.hpp"
#include "account/onboarding_role.hpp"
#include "account/url_scheme.hpp"
#include "account_fixture.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "commands/table.hpp"
#include "config/store/transactions.hpp"
#include "shell/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mc = membership_commands;

// The account page's commands, in the table's order.
const std::vector<std::string_view> kAccountCommands = {
    "send_analytics_event",  "fetch_user_profile",
    "fetch_membership",      "fetch_usage",
    "fetch_feature_grants",  "logout",
    "google_get_authorize_url", "google_poll_login",
    "login_with_supabase_auth_code", "login_with_supabase_callback",
    "get_current_deep_link_urls", "wechat_get_authorize_url",
    "wechat_poll_login",     "login_with_wechat_code",
    "get_total_recall_application_access", "submit_total_recall_application",
    "get_chat_application_access", "submit_chat_application",
    "submit_onboarding_role"};

class CommandsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The fixture owns the state; the shell only lends it to the commands.
    shell_.manage(std::shared_ptr<config::AppState>(std::shared_ptr<void>(), &state_));
  }

  Result<std::string> call(std::string_view command, std::string args = "{}") {
    platform::InvokeRequest request;
    request.command = std::string(command);
    request.args_json = std::move(args);
    request.window_label = "main";
    auto services = std::make_shared<commands::Services>();
    services->account = std::make_shared<const account_settings::Account>(account_);
    return commands::invoke(&shell_, request, std::move(services));
  }
};

TEST_F(CommandsTest, ArgumentsAreDecodedWithTheDispatchTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  } cases[] = {
      {"google_poll_login", "{}", "invalid args `state` for command `google_poll_login`: command google_poll_login "
                                  "missing required key state"},
      {"wechat_poll_login", R"({"state":5})",
       "invalid args `state` for command `wechat_poll_login`: invalid type: integer `5`, expected a string"},
      {"login_with_supabase_callback", R"({"callbackUrl":"x"})",
       "invalid args `expectedState` for command `login_with_supabase_callback`: command "
       "login_with_supabase_callback missing required key expectedState"},
      {"submit_chat_application", R"({"contentMarkdown":null})",
       "invalid args `contentMarkdown` for command `submit_chat_application`: invalid type: null, expected a string"},
      {"submit_onboarding_role", R"({"roleKey":"developer","onboardingFlowVersion":-1})",
       "invalid args `onboardingFlowVersion` for command `submit_onboarding_role`: invalid value: integer `-1`, "
       "expected u32"},
      {"submit_onboarding_role", R"({"roleKey":"developer","onboardingFlowVersion":4294967296})",
       "invalid args `onboardingFlowVersion` for command `submit_onboarding_role`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"send_analytics_event", R"({"extra":{}})",
       "invalid args `eventName` for command `send_analytics_event`: command send_analytics_event missing required "
       "key eventName"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CommandsTest, CommandsAnswerJsonAndNeedTheManagedState) {
  for (auto name : kAccountCommands) {
    const commands::Command* row = commands::table::find(name);
    ASSERT_NE(row, nullptr) << name;
  }

  EXPECT_EQ(call("fetch_membership").error(), "NOT_LOGGED_IN");
  EXPECT_EQ(*call("logout"), "null");

  EXPECT_EQ(*call("get_current_deep_link_urls"), "[]");
  mc::remember_deep_link_urls(shell_, {"a://auth/callback?x=1"});
  EXPECT_EQ(*call("get_current_deep_link_urls"), R"(["a://auth/callback?x=1"])");
  mc::remember_deep_link_urls(shell_, {});
  EXPECT_EQ(*call("get_current_deep_link_urls"), "[]");

  sign_in();
  api_.answer("/v1/features/my", 200, R"({"enabledFeatures":["labs.chat"]})");
  EXPECT_EQ(*call("fetch_feature_grants"), R"({"enabledFeatures":["labs.chat"]})");
  analytics_.answer("/events", 200, "");
  EXPECT_EQ(*call("send_analytics_event", R"({"eventName":"clicked","extra":[1,"a"]})"), "null");
  auto event = nlohmann::json::parse(wait_request(analytics_, "/events").body);
  EXPECT_EQ(event["extra"], nlohmann::json::parse(R"([1,"a"])"));
}

TEST_F(CommandsTest, OnboardingRoleIsReportedWithoutASession) {
  sign_in();
  api_.answer("/v1/onboarding/role", 204, "");
  auto user_id = app_state::get_or_create_user_id();
  ASSERT_TRUE(user_id);
  EXPECT_EQ(*call("submit_onboarding_role",
                   R"({"roleKey":"other","roleDetail":"  indie dev  ","onboardingFlowVersion":3})"),
            "null");
  auto seen = api_.requests("/v1/onboarding/role").at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("authorization"), "");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"anonymous_user_id":")" + *user_id +
                           R"(","role_key":"other","role_detail":"indie dev","onboarding_flow_version":3,"app_version":")" +
                           PLINVA_VERSION + R"(","platform":"linux","system_locale":null})");

  ASSERT_TRUE(onboarding_role::submit_onboarding_role(account_, "developer", "dropped", 1, "en-US"));
  auto second = nlohmann::json::parse(api_.requests("/v1/onboarding/role").at(1).body);
  EXPECT_TRUE(second["role_detail"].is_null());
  EXPECT_EQ(second["system_locale"], "en-US");

  api_.answer("/v1/onboarding/role", 500, "");
  EXPECT_EQ(onboarding_role::submit_onboarding_role(account_, "founder", std::nullopt, 1, std::nullopt).error(),
            "HTTP 500 Internal Server Error");
}

TEST(OnboardingRole, RoleAndDetailAreValidated) {
  std::string chinese_160;
  for (int i = 0; i < 160; ++i) chinese_160 += "字";
  struct Case {
    std::string key;
    std::optional<std::string> detail;
    Result<std::optional<std::string>> outcome;
  } cases[] = {
      {"developer", "ignored", std::optional<std::string>()},
      {"Developer", std::nullopt, fail("invalid role key")},
      {" sales", std::nullopt, fail("invalid role key")},
      {"other", std::nullopt, fail("role detail is required")},
      {"other", " \t ", fail("role detail is required")},
      {"other", chinese_160, std::optional<std::string>(chinese_160)},
      {"other", chinese_160 + "字", fail("role detail is too long")},
      {"other", " x ", std::optional<std::string>("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onboarding_role::normalize_role_detail(c.key, c.detail), c.outcome) << c.key;
  }
}

// Answers every program it is asked to run with exit code 0.
class RecordingRunner final : public process_runner::Runner {
 public:
  Result<process_runner::Output> run(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    runs.push_back(line);
    return process_runner::Output{0, "", ""};
  }
  std::vector<std::string> runs;
};

TEST(UrlScheme, HandlerEntryIsWrittenOnceAndTheCacheRefreshed) {
  auto text = url_scheme::desktop_entry_text("com.example.app", "/opt/My App/bin/\"pl$nva\"%", "Plinva");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My App/bin/\\\\\"pl\\\\$nva\\\\\"%%\" %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/com.example.app;\n"), std::string::npos);
  EXPECT_NE(text->find("NoDisplay=true\n"), std::string::npos);
  EXPECT_FALSE(url_scheme::desktop_entry_text("s", "/bin/a\nb", "P"));

  test_support::TempDir dir;
  auto apps = dir.path() / "applications";
  RecordingRunner runner;
  EXPECT_EQ(url_scheme::register_scheme_handler(apps, "com.example.app", "/usr/bin/plinva", "Plinva", runner), true);
  EXPECT_EQ(test_support::slurp(apps / "com.example.app-url-handler.desktop"),
            *url_scheme::desktop_entry_text("com.example.app", "/usr/bin/plinva", "Plinva"));
  EXPECT_EQ(runner.runs, (std::vector<std::string>{"update-desktop-database " + apps.string()}));
  EXPECT_EQ(url_scheme::register_scheme_handler(apps, "com.example.app", "/usr/bin/plinva", "Plinva", runner), false);
  EXPECT_EQ(runner.runs.size(), 1u);
  // The program moved: the entry follows it.
  EXPECT_EQ(url_scheme::register_scheme_handler(apps, "com.example.app", "/opt/plinva", "Plinva", runner), true);
  EXPECT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(url_scheme::user_applications_dir(), test_support::sandbox_root() / "data" / "applications");
}

TEST(ApplicationCopy, ServiceTimesReadAsMilliseconds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-01-02", 1767312000000},
      {"2026-01-02T03:04:05Z", 1767323045000},
      {"2026-01-02T03:04:05.25Z", 1767323045250},
      {"2026-01-02T05:04:05+02:00", 1767323045000},
      {"2026-01-02 03:04:05", 1767323045000},
      {"1767323045000", 1767323045000},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-01-02T03:04", std::nullopt},
      {"2026-01-02T03:04:05Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::parse_service_time_ms(c.text), c.ms) << c.text;
}

// The copy of the service's answer is what opens a feature: before it was
// kept, no approved user could ever switch recall on.
TEST_F(CommandsTest, AnApplicationAnswerBecomesTheCopyThatOpensTheFeature) {
  sign_in();
  config::AuthState auth;
  auth.user.emplace();
  auth.user->id = "u1";
  ASSERT_TRUE(config::update_config_transaction_for_login(state_, "test", auth));

  api_.answer("/total-recall/application", 200,
              R"({"status":"approved","allowed":true,"submittedAt":"2026-01-02","reviewedAt":"2026-01-03T00:00:00Z"})");
  ASSERT_TRUE(call("get_total_recall_application_access"));
  auto learning = state_.config->get().ai->memory_learning;
  ASSERT_TRUE(learning);
  EXPECT_EQ(learning->application_status, "approved");
  EXPECT_EQ(learning->application_submitted_at, 1767312000000);
  EXPECT_EQ(learning->application_reviewed_at, 1767398400000);

  // The page's save may now switch recall on, and the copy survives it.
  auto page = nlohmann::json::parse(*call("get_config"));
  page["ai"]["memory_learning"]["total_recall_enabled"] = true;
  page["ai"]["memory_learning"]["application_status"] = nullptr;  // a page's stale copy
  ASSERT_TRUE(call("save_config", nlohmann::json{{"config", page}}.dump()));
  EXPECT_EQ(state_.config->get().ai->memory_learning->total_recall_enabled, true);
  EXPECT_EQ(state_.config->get().ai->memory_learning->application_status, "approved");

  // Withdrawn by the service: the copy follows and the save turns recall off.
  api_.answer("/total-recall/application", 200, R"({"status":"rejected","allowed":false})");
  ASSERT_TRUE(call("get_total_recall_application_access"));
  EXPECT_EQ(state_.config->get().ai->memory_learning->application_status, "rejected");
  ASSERT_TRUE(call("save_config", nlohmann::json{{"config", page}}.dump()));
  EXPECT_EQ(state_.config->get().ai->memory_learning->total_recall_enabled, false);

  // The chat's copy, from a submit; an approval without a readable time
  // still keeps one, or loading would drop it.
  api_.answer("/chat/application", 201, R"({"status":"approved","allowed":true,"submittedAt":"soon"})");
  ASSERT_TRUE(call("submit_chat_application", R"({"contentMarkdown":"please"})"));
  auto chat = state_.config->get().chat;
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->application_status, "approved");
  EXPECT_TRUE(chat->application_submitted_at.has_value());

  // A failed read leaves the copy alone.
  api_.answer("/chat/application", 500, "down");
  EXPECT_FALSE(call("get_chat_application_access"));
  EXPECT_EQ(state_.config->get().chat->application_status, "approved");
}

}  // namespace
