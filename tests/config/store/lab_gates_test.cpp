#include "config/store/lab_gates.hpp"

#include <gtest/gtest.h>

#include "config/store/app_state.hpp"
#include "store_fixture.hpp"

namespace {

using config::AppState;

void grant(AppState& s, std::vector<std::string> features, bool debug) {
  s.config->with([&](config::AppConfig& c) {
    c.auth.emplace();
    c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{std::move(features), std::nullopt, std::nullopt};
    c.debug_mode = debug;
  });
}

TEST_F(StoreTest, TheAgentLogWindowNeedsASignedInGrantHolderInDebugMode) {
  struct Case {
    bool signed_in;
    std::vector<std::string> features;
    bool debug;
    bool available;
  };
  const Case cases[] = {
      {true, {"labs.agent_log_window"}, true, true},
      {true, {"labs.agent_log_window"}, false, false},
      {false, {"labs.agent_log_window"}, true, false},
      {true, {"labs.agent_trace_viewer"}, true, false},
  };
  for (const auto& c : cases) {
    AppState s = AppState::create();
    if (c.signed_in) s.session_token->set(std::string("token"));
    grant(s, c.features, c.debug);
    auto gate = config::agent_log_window_gate(s);
    EXPECT_EQ(gate.available, c.available);
    EXPECT_EQ(gate.debug_mode, c.debug);
  }
}

TEST(LabGates, TheCodexSignInNeedsTheLabFeature) {
  config::AppState state = config::AppState::create();
  EXPECT_TRUE(config::local_codex_provider_available(state, "codex"));
  EXPECT_FALSE(config::local_codex_provider_available(state, " codex_oauth "));
  state.session_token->set("session");
  EXPECT_FALSE(config::local_codex_provider_available(state, "codex_oauth"));
  state.config->with([](config::AppConfig& c) {
    c.auth = config::AuthState{};
    c.auth->user = config::UserProfile{"u1", std::nullopt, std::nullopt};
    c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{};
    c.auth->labFeatureGrants->enabledFeatures = {"labs.local_codex_runtime"};
  });
  EXPECT_TRUE(config::local_codex_provider_available(state, "codex_oauth"));
}

}  // namespace
