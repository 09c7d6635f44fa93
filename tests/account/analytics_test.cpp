// Usage events against the loopback analytics service: the body, the
// signature over exactly what was sent, the window events of each outcome,
// and the lookups of the processor brand and the locale.
#include "account/analytics.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "support/net_scopes.hpp"
#include "shell/app_state.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpExchange;

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class AnalyticsTest : public AccountTest {
 protected:
  nlohmann::json last_event(std::string_view name) {
    EXPECT_TRUE(shell_.wait_for_event(name, 20s)) << name;
    auto events = shell_.events_named(name);
    return events.empty() ? nlohmann::json() : nlohmann::json::parse(events.back().payload_json);
  }
};

TEST_F(AnalyticsTest, EventBodyIsSignedAndAnnounced) {
  analytics_.answer("/events", 202, "");
  auto user_id = app_state::get_or_create_user_id();
  ASSERT_TRUE(user_id);
  analytics::send_event(account_, &shell_, "opened_settings", nlohmann::json{{"page", "account"}, {"n", 2}});
  auto seen = wait_request(analytics_, "/events");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  std::string timestamp = seen.header("x-timestamp");
  EXPECT_EQ(seen.header("x-signature"), hmac_hex(kTestSigningKey, timestamp + seen.body));
  EXPECT_EQ(analytics::generate_signature(account_, timestamp, seen.body), seen.header("x-signature"));
  EXPECT_NE(analytics::generate_signature(account_, timestamp, seen.body + " "), seen.header("x-signature"));

  auto body = nlohmann::ordered_json::parse(seen.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "event_name", "event_at", "os", "arch", "app_version",
                                            "cpu_brand", "is_new_user", "system_locale", "extra"}));
  EXPECT_EQ(body["user_id"], *user_id);
  EXPECT_EQ(body["os"], "Linux");
  EXPECT_EQ(body["app_version"], PLINVA_VERSION);
  EXPECT_EQ(body["is_new_user"], true);
  EXPECT_EQ(body["extra"], (nlohmann::json{{"n", 2}, {"page", "account"}}));
  EXPECT_EQ(body["event_at"].get<std::string>().size(), 24u);
  EXPECT_EQ(last_event(analytics::kSuccessEvent), (nlohmann::json{{"event_name", "opened_settings"}}));

  analytics::send_event(account_, &shell_, "bare", std::nullopt);
  auto bare = nlohmann::json::parse(wait_request(analytics_, "/events", 2).body);
  EXPECT_FALSE(bare.contains("extra"));
}

TEST_F(AnalyticsTest, FailuresAreAnnouncedNeverRetried) {
  analytics_.answer("/events", 500, "");
  analytics::send_event(account_, &shell_, "e1", std::nullopt);
  EXPECT_EQ(last_event(analytics::kFailedEvent),
            (nlohmann::json{{"event_name", "e1"}, {"error", "Server error: 500 Internal Server Error - "}}));
  EXPECT_EQ(analytics_.requests("/events").size(), 1u);

  analytics_.on("/events", [](HttpExchange& ex) { ex.hold(); });
  net_test::ManualTime scope;
  std::thread sender([this, &scope] {
    analytics::send_event_internal(*scope.network, account_, &shell_, "slow", "id", "1.0", std::nullopt);
  });
  ASSERT_TRUE(analytics_.wait_for_held(1));
  ASSERT_TRUE(scope.clock().wait_for_sleepers(1, 20s));
  scope.clock().advance(10s);
  sender.join();
  analytics_.release();
  auto failed = last_event(analytics::kFailedEvent);
  EXPECT_EQ(failed["event_name"], "slow");
  EXPECT_NE(failed["error"].get<std::string>().find("timed out"), std::string::npos) << failed.dump();
}

TEST_F(AnalyticsTest, WithoutAnInstallIdNothingIsSent) {
  // An install record that cannot be read gives no id.
  std::ofstream(dir_ / "app_state.json") << "{broken";
  analytics::send_event(account_, &shell_, "e", std::nullopt);
  EXPECT_EQ(last_event(analytics::kFailedEvent), (nlohmann::json{{"event_name", "e"}, {"error", "missing_user_id"}}));
  settle();
  EXPECT_TRUE(analytics_.requests().empty());
}

TEST(AnalyticsLookups, CpuBrandAndLocaleFromTheSystemsTexts) {
  EXPECT_EQ(analytics::cpu_brand_from_cpuinfo("processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U  \nflags : x\n"),
            "AMD Ryzen 7 7840U");
  EXPECT_EQ(analytics::cpu_brand_from_cpuinfo("processor : 0\nHardware : BCM2835\n"), "BCM2835");
  EXPECT_EQ(analytics::cpu_brand_from_cpuinfo("processor : 0\nmodel name :   \n"), "");
  EXPECT_FALSE(analytics::get_cpu_brand().empty());

  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string locale;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "en-US"},
      {"", "zh_CN.utf8@pinyin", "en_US", "zh-CN"},
      {"de_DE@euro", "fr_FR", "en_US", "de-DE"},
      {nullptr, nullptr, "C.UTF-8", "unknown"},
      {nullptr, nullptr, "POSIX", "unknown"},
      {nullptr, nullptr, nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analytics::locale_from_environment(c.lc_all, c.lc_messages, c.lang), c.locale) << c.locale;
  }
  EXPECT_EQ(analytics::rfc3339_utc_millis(1738311330123), "2025-01-31T08:15:30.123Z");
  EXPECT_EQ(analytics::rfc3339_utc_millis(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
