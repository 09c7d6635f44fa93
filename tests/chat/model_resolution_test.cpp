#include "chat/model_resolution.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/app_state.hpp"

namespace {

using namespace chat::model;
using config::ai_correction::AiProviderConfig;

config::AppConfig with_provider(std::optional<AiProviderConfig> config::ai_correction::AiProviders::*slot,
                                AiProviderConfig provider) {
  config::AppConfig c = config::default_config();
  c.ai->providers.value().*slot = std::move(provider);
  return c;
}

AiProviderConfig enabled(std::optional<std::string> key, std::optional<std::string> model = std::nullopt,
                         std::optional<std::string> endpoint = std::nullopt) {
  AiProviderConfig p;
  p.enabled = true;
  p.api_key = std::move(key);
  p.model = std::move(model);
  p.endpoint = std::move(endpoint);
  return p;
}

TEST(ChatModelResolution, TheOverridesOrTheSavedSelectionDecide) {
  auto c = with_provider(&config::ai_correction::AiProviders::deepseek, enabled("sk-1", "deepseek-chat", "https://d/v1"));
  auto r = resolve_chat_llm_config_from_app_config(c, "  DeepSeek ", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, "deepseek") << "the page's provider is trimmed and lower-cased";
  EXPECT_EQ(r->model, "deepseek-chat");
  EXPECT_EQ(r->base_url, "https://d/v1");
  EXPECT_EQ(r->api_key, "sk-1");
  EXPECT_FALSE(r->is_local_codex);

  auto overridden = resolve_chat_llm_config_from_app_config(c, "deepseek", " deepseek-reasoner ", std::nullopt, std::nullopt);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->model, "deepseek-reasoner");

  EXPECT_EQ(resolve_chat_llm_config_from_app_config(c, std::nullopt, "m", std::nullopt, std::nullopt).error(),
            kSelectProvider);
  EXPECT_EQ(resolve_chat_llm_config_from_app_config(c, "  ", std::nullopt, std::nullopt, std::nullopt).error(),
            kNotConfigured)
      << "a blank provider counts as none";
  c.ai->chat = config::ai_correction::ChatModelSettings{};
  c.ai->chat->provider = "none";
  EXPECT_EQ(resolve_chat_llm_config_from_app_config(c, std::nullopt, "  ", std::nullopt, std::nullopt).error(),
            kSetToNone);
  c.ai->chat->provider = "deepseek";
  c.ai->chat->model = "deepseek-v4";
  auto saved = resolve_chat_llm_config_from_app_config(c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->model, "deepseek-v4");
}

TEST(ChatModelResolution, EachMissingPieceIsNamedInTheEditionsLanguage) {
  struct Case {
    const char* name;
    config::AppConfig config;
    std::string provider;
    std::string error;
  };
  auto disabled = enabled("k");
  disabled.enabled = false;
  const std::vector<Case> cases = {
      {"disabled", with_provider(&config::ai_correction::AiProviders::deepseek, disabled), "deepseek",
       std::string(edition::text("请先在「语音助手」页面把提供商选为 DeepSeek",
                                 "Choose DeepSeek as the provider on the Voice assistant page first"))},
      {"no key", with_provider(&config::ai_correction::AiProviders::openai, enabled(std::nullopt)), "openai",
       std::string(edition::text("请先在「语音助手」页面配置OpenAI的 API Key",
                                 "Configure the API key for OpenAI on the Voice assistant page first"))},
      {"no model", with_provider(&config::ai_correction::AiProviders::lm_studio, enabled(std::nullopt)), "lm_studio",
       std::string(edition::text("请先在「语音助手」页面配置LM Studio模型",
                                 "Configure the model for LM Studio on the Voice assistant page first"))},
      {"unknown", config::default_config(), "acme",
       std::string(edition::text("请先在「语音助手」页面把提供商选为 acme",
                                 "Choose acme as the provider on the Voice assistant page first"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_chat_llm_config_from_app_config(c.config, c.provider, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ChatModelResolution, KeylessProvidersAndBuiltInDefaults) {
  auto c = with_provider(&config::ai_correction::AiProviders::ollama, enabled(std::nullopt));
  auto r = resolve_chat_llm_config_from_app_config(c, "ollama", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->api_key);
  EXPECT_EQ(r->model, "llama3.2");
  EXPECT_FALSE(r->base_url.empty());
  EXPECT_EQ(default_chat_model_for_provider("claude"), "claude-sonnet-4-6");
  EXPECT_EQ(default_chat_model_for_provider("custom_api"), "");
}

TEST(ChatModelResolution, TheLocalCodexModelSpecGivesModelAndEffort) {
  auto c = with_provider(&config::ai_correction::AiProviders::local_codex, enabled(std::nullopt));
  auto r = resolve_chat_llm_config_from_app_config(c, "Codex", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, "local_codex");
  EXPECT_TRUE(r->is_local_codex);
  EXPECT_EQ(r->model, "gpt-5.5");
  EXPECT_EQ(r->codex_reasoning_effort, "low");
  EXPECT_FALSE(r->api_key);
  auto off = resolve_chat_llm_config_from_app_config(c, "codex", "gpt-5.5:high", "OFF", std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->codex_reasoning_effort, "none");
  auto blank = resolve_chat_llm_config_from_app_config(c, "codex", "gpt-5.5:high", "  ", std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->codex_reasoning_effort, "high");
}

TEST(ChatModelResolution, TheMemberProviderNeedsASignedInToken) {
  config::AppConfig c = config::default_config();
  c.auth = config::AuthState{};
  c.auth->membership = config::MembershipInfo{};
  c.auth->membership->tier = "pro";
  c.auth->membership->isVip = true;
  auto r = resolve_llm_config_for_provider(c, "plinva_member", std::nullopt, std::nullopt, std::string("  "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMemberSignIn);
}

TEST(ChatModelResolution, TheGateNeedsASessionAndAnApprovedSubmittedApplication) {
  auto state = config::AppState::create();
  EXPECT_FALSE(chat_feature_available(state));
  state.session_token->set("tok");
  EXPECT_FALSE(chat_feature_available(state));
  state.config->with([](config::AppConfig& c) {
    c.chat = config::ChatSettings{};
    c.chat->application_status = "approved";
  });
  EXPECT_FALSE(chat_feature_available(state)) << "never submitted";
  state.config->with([](config::AppConfig& c) { c.chat->application_submitted_at = 1; });
  EXPECT_TRUE(chat_feature_available(state));
  state.config->with([](config::AppConfig& c) { c.chat->application_status = "Approved"; });
  EXPECT_FALSE(chat_feature_available(state));
  state.config->with([](config::AppConfig& c) { c.chat->application_status = "approved"; });
  state.session_token->set(std::string());
  EXPECT_FALSE(chat_feature_available(state));
}

}  // namespace
