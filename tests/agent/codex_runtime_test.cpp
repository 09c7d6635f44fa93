#include "agent/codex_runtime.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"

namespace {

namespace codex = agent::codex_runtime;

TEST(CodexRuntime, ProviderIdsAndModes) {
  EXPECT_TRUE(codex::is_local_codex_provider(" Codex_OAuth "));
  EXPECT_FALSE(codex::is_local_codex_provider("openai"));
  EXPECT_EQ(codex::normalize_local_codex_auth_mode(" MANAGED "), "managed");
  EXPECT_EQ(codex::normalize_local_codex_auth_mode(""), "system");
  EXPECT_EQ(codex::normalize_local_codex_auth_mode("other"), "system");
  EXPECT_EQ(codex::local_codex_provider_unavailable_message("CODEX_OAUTH"), edition::text("Codex 授权尚未开放", "Codex authorization is not available yet"));
  EXPECT_EQ(codex::local_codex_provider_unavailable_message("codex"), edition::text("本地 Codex Runtime 尚未开放", "The local Codex runtime is not available yet"));
  EXPECT_STREQ(codex::local_codex_auth_mode_for_provider("codex_oauth"), "managed");
  EXPECT_STREQ(codex::local_codex_auth_mode_for_provider("codex"), "system");
}

}  // namespace
