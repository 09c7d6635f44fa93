#include "agent/codex/model.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/store/ai_presets.hpp"

namespace {

namespace codex = agent::codex_runtime;

TEST(CodexModel, PriorityTierByVersion) {
  for (const char* m : {"gpt-5.5", "gpt-5.4-mini", "GPT-5.4.1", "gpt-5.10", "gpt-6", "gpt-5.5:high"}) {
    EXPECT_EQ(codex::priority_service_tier_for_model(m), "priority") << m;
  }
  for (const char* m : {"gpt-5", "gpt-5-codex", "gpt-5.3-codex", "gpt-4.1", "gpt-5.4o", "gpt-5.x", "o3", "gpt-",
                        "gpt-99999999999"}) {
    EXPECT_EQ(codex::priority_service_tier_for_model(m), std::nullopt) << m;
  }
}

TEST(CodexModel, SelectionFromSpecAndOverride) {
  struct Case {
    const char* model_text;
    std::optional<std::string> override_effort;
    codex::LocalCodexModelSelection want;
  } cases[] = {
      {"", std::nullopt, {"gpt-5.5", "low", "priority"}},
      {"gpt-5.3-codex:High", std::nullopt, {"gpt-5.3-codex", "high", std::nullopt}},
      {"gpt-5:off", std::nullopt, {"gpt-5", "none", std::nullopt}},
      {"gpt-5.4:", std::nullopt, {"gpt-5.4:", "low", "priority"}},
      {":high", std::nullopt, {":high", "low", std::nullopt}},
      {"gpt-5.4", std::nullopt, {"gpt-5.4", "low", "priority"}},
      {"gpt-5:high", std::string("  "), {"gpt-5", "high", std::nullopt}},
      {"gpt-5:high", std::string("Disabled"), {"gpt-5", "none", std::nullopt}},
      {":x", std::string("high"), {"gpt-5.5", "high", "priority"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex::select_local_codex_model(c.model_text, c.override_effort), c.want) << c.model_text;
  }
}

TEST(CodexModel, EffortAndSpecParsing) {
  EXPECT_EQ(codex::normalize_local_codex_reasoning_effort(" OFF "), "none");
  EXPECT_EQ(codex::normalize_local_codex_reasoning_effort("Xhigh"), "xhigh");
  EXPECT_EQ(codex::normalize_local_codex_reasoning_effort(" "), std::nullopt);
  EXPECT_EQ(codex::parse_local_codex_model_spec(" gpt-5.4 : high "), std::pair(std::string("gpt-5.4"),
                                                                             std::optional<std::string>("high")));
  EXPECT_EQ(codex::parse_local_codex_model_spec("gpt-5.4:"), std::pair(std::string("gpt-5.4:"),
                                                                     std::optional<std::string>()));
}

// The voice assistant's Codex controls come from its own settings: its
// effort first, then the one in the model text, then "low"; the tier from the
// model's name, never from the stored tier.
TEST(CodexModel, TheAssistantsControlsComeFromItsOwnSettings) {
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    std::optional<std::string> effort;  // the assistant's setting
    std::optional<codex::LocalCodexControls> want;
  } cases[] = {
      {"not a Codex provider", "openai", "gpt-5.5:high", std::string("high"), std::nullopt},
      {"the setting wins", "local_codex", "gpt-5.5:high", std::string(" Medium "), codex::LocalCodexControls{"medium", "priority"}},
      {"off reads as none", "codex", "gpt-5.3-codex", std::string("off"), codex::LocalCodexControls{"none", std::nullopt}},
      {"the model text's effort", "codex_oauth", "gpt-5.4-mini:high", std::nullopt, codex::LocalCodexControls{"high", "priority"}},
      {"a blank setting counts as none", " CODEX ", "gpt-5.4:xhigh", std::string("  "), codex::LocalCodexControls{"xhigh", "priority"}},
      {"nothing anywhere", "local_codex", "gpt-5", std::nullopt, codex::LocalCodexControls{"low", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig config = config::default_config();
    config.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
    config.ai->input_assistant->reasoning_effort = c.effort;
    config.ai->input_assistant->service_tier = "flex";
    EXPECT_EQ(codex::resolve_input_assistant_local_codex_controls(config, c.provider, c.model), c.want);
  }
  config::AppConfig bare = config::default_config();
  bare.ai->input_assistant.reset();
  EXPECT_EQ(codex::resolve_input_assistant_local_codex_controls(bare, "local_codex", ""),
            (codex::LocalCodexControls{"low", std::nullopt}));
}

}  // namespace
