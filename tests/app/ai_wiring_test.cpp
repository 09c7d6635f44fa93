// The correction service's warm-up at a recording start reaches the provider.
#include <gtest/gtest.h>

#include "account/account_settings.hpp"
#include "app/account_services.hpp"
#include "platform/fake/shell.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"

namespace {

TEST(AiWiring, TheCorrectionWarmupReachesTheProvider) {
  platform::fake::FakeShell shell;
  const account_services::RecordingAccount account(
      &shell, net_test::test_network(),
      std::make_shared<const account_settings::Account>(account_settings::from_build()));
  test_support::HttpServer server;
  server.answer("/v1", 404, "");
  account.spawn_ai_correction_warmup(server.base_url() + "/v1", "ai-wiring-test");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

}  // namespace
