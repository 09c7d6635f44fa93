// The recording flow's correction-core services: the warm-up reaches the
// provider, the member correction options come as JSON text or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ai_services.hpp"
#include "config/store/ai_presets.hpp"
#include "support/http_server.hpp"

using recording::RecordingServices;

namespace {

TEST(AiWiring, WarmupAndMemberCorrectionOptions) {
  RecordingServices services;
  ai_services::add_to(services);

  test_support::HttpServer server;
  server.answer("/v1", 404, "");
  services.spawn_ai_correction_warmup(server.base_url() + "/v1", "ai-wiring-test");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().at(0).method, "HEAD");

  config::AppConfig c = config::default_config();
  c.ai->correction->provider = "openai";
  EXPECT_EQ(services.build_member_correction_session_options(c, {}, "keyboard_presshold"), "");
  c.asr.provider = "plinva_member";
  c.ai->correction->provider = "plinva_member";
  c.auth.emplace();
  c.auth->membership.emplace();
  c.auth->membership->tier = "pro";
  auto options = nlohmann::json::parse(services.build_member_correction_session_options(c, {}, "keyboard_presshold"));
  EXPECT_EQ(options.at("enabled"), true);
  EXPECT_EQ(options.at("voice_input_revision"), "1.4");
}

}  // namespace
