#include "config/store/lab_gates.hpp"

#include <gtest/gtest.h>

#include "config/store/app_state.hpp"

namespace {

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
