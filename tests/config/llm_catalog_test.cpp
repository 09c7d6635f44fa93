// The language-model provider catalogue: one row for every provider id the
// settings and the pages know, the rules each path reads from it, and the
// one answer to whether a provider can take a request.
#include "config/llm_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "config/store/ai_presets.hpp"

namespace {

namespace catalog = config::llm_catalog;
using catalog::Family;
using catalog::Key;
using catalog::Wire;
using K = catalog::Problem::Kind;

TEST(LlmCatalog, EachIdHasOneRowAndEachFamilyOneCanonicalRow) {
  std::set<std::string_view> ids;
  std::vector<int> canonical(catalog::Families::kCount, 0);
  for (const auto& row : catalog::rows()) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_EQ(catalog::find(row.id), &row);
    if (row.canonical) ++canonical[row.family];
    // A family's rows agree with it on whether the correction removes thinking blocks.
    const auto& family = catalog::canonical_row(row.family);
    EXPECT_EQ(row.think_tags == catalog::ThinkTags::Kept, family.think_tags == catalog::ThinkTags::Kept);
    EXPECT_EQ(row.slot != nullptr, row.record == catalog::Record::Slot);
  }
  for (std::size_t f = 0; f < catalog::Families::kCount; ++f) EXPECT_EQ(canonical[f], 1) << "family " << f;

  // The ids the correction's log lines print, in the order of its kinds.
  const std::vector<std::string_view> canonical_ids = {
      "volcengine", "openai", "zhipu", "deepseek", "qwen", "ollama", "local_codex", "kimi", "minimax",
      "siliconflow", "openai_compatible", "openrouter", "quenlark", "plinva_member", "gemini", "claude",
      "azure_openai", "custom_api", "lm_studio", "mimo", "mimo_token_plan", "minimax_token_plan"};
  for (std::size_t f = 0; f < canonical_ids.size(); ++f) {
    EXPECT_EQ(catalog::id_of(static_cast<Family>(f)), canonical_ids[f]);
  }
}

TEST(LlmCatalog, ThePagesAreOfferedTheProvidersInTheirOrder) {
  std::vector<std::string_view> offered;
  for (const auto& row : catalog::rows()) {
    if (row.offered) offered.push_back(row.id);
  }
  const std::vector<std::string_view> expected = {
      "plinva_member", "local_codex", "codex_oauth", "volcengine", "zhipu", "deepseek", "qwen",
      "kimi", "minimax", "minimax_token_plan", "siliconflow", "mimo", "mimo_token_plan", "ark_coding",
      "stepfun", "gemini", "claude", "openai", "xai", "azure_openai", "openrouter",
      "ollama", "lm_studio", "openai_compatible", "custom_api", "quenlark"};
  EXPECT_EQ(offered, expected);
}

TEST(LlmCatalog, EverySlotOfTheProviderTableHasItsRow) {
  const auto& slots = config::ai_correction::provider_slots();
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.id);
    const auto* row = catalog::find(slot.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->slot, slot.member);
    EXPECT_FALSE(row->alias);
  }
  std::size_t own_slots = 0;
  for (const auto& row : catalog::rows()) own_slots += row.record == catalog::Record::Slot && !row.alias;
  EXPECT_EQ(own_slots, slots.size());
  EXPECT_EQ(catalog::find("codex")->slot, catalog::find("local_codex")->slot) << "codex reads local_codex's record";
}

TEST(LlmCatalog, EveryIdResolvesToItsWireKeyAndBuiltIns) {
  struct Case {
    std::string_view id;
    Family family;
    Wire wire;
    Key key;
    std::string base;
    std::string_view model;  // the family's built-in model
  } cases[] = {
      {"plinva_member", Family::QuenlarkMember, Wire::ChatCompletions, Key::MemberSession,
       std::string(build_info::account_api_base()), "plinva-advanced"},
      {"quenlark_member", Family::QuenlarkMember, Wire::ChatCompletions, Key::MemberSession,
       std::string(build_info::account_api_base()), "plinva-advanced"},
      {"local_codex", Family::LocalCodex, Wire::LocalCodex, Key::None, "", "gpt-5.5:low"},
      {"codex_oauth", Family::LocalCodex, Wire::LocalCodex, Key::None, "", "gpt-5.5:low"},
      {"codex", Family::LocalCodex, Wire::LocalCodex, Key::None, "", "gpt-5.5:low"},
      {"volcengine", Family::Volcengine, Wire::ChatCompletions, Key::ApiKey, catalog::kVolcengineArkBase,
       "doubao-seed-2-0-lite-260428"},
      {"zhipu", Family::Zhipu, Wire::ChatCompletions, Key::ApiKey, catalog::kZhipuBase, "glm-5"},
      {"deepseek", Family::DeepSeek, Wire::ChatCompletions, Key::ApiKey, catalog::kDeepSeekBase, "deepseek-v4-flash"},
      {"qwen", Family::Qwen, Wire::ChatCompletions, Key::ApiKey, catalog::kQwenBase, "qwen3.6-flash"},
      {"kimi", Family::Kimi, Wire::ChatCompletions, Key::ApiKey, catalog::kKimiBase, "kimi-k2.6"},
      {"minimax", Family::Minimax, Wire::ChatCompletions, Key::ApiKey, catalog::kMinimaxChinaBase, "MiniMax-M3"},
      {"minimax_token_plan", Family::MinimaxTokenPlan, Wire::ChatCompletions, Key::ApiKey,
       catalog::kMinimaxChinaBase, "MiniMax-M3"},
      {"siliconflow", Family::Siliconflow, Wire::ChatCompletions, Key::ApiKey, catalog::kSiliconflowBase,
       "deepseek-ai/DeepSeek-V3.2"},
      {"mimo", Family::Mimo, Wire::ChatCompletions, Key::ApiKey, config::kMimoApiBase, "mimo-v2.5"},
      {"mimo_token_plan", Family::MimoTokenPlan, Wire::ChatCompletions, Key::ApiKey, config::kMimoTokenPlanBase,
       "mimo-v2.5"},
      {"ark_coding", Family::OpenAICompatible, Wire::ChatCompletions, Key::ApiKey, catalog::kArkCodingBase,
       "llama-3.3-70b-versatile"},
      {"stepfun", Family::OpenAICompatible, Wire::ChatCompletions, Key::ApiKey, config::kStepFunApiBase,
       "llama-3.3-70b-versatile"},
      {"xai", Family::OpenAICompatible, Wire::ChatCompletions, Key::ApiKey, catalog::kXaiBase,
       "llama-3.3-70b-versatile"},
      {"openai_compatible", Family::OpenAICompatible, Wire::ChatCompletions, Key::ApiKey,
       catalog::kOpenAiCompatiblePlaceholderBase, "llama-3.3-70b-versatile"},
      {"custom_provider_7", Family::OpenAICompatible, Wire::ChatCompletions, Key::ApiKey,
       catalog::kOpenAiCompatiblePlaceholderBase, "llama-3.3-70b-versatile"},
      {"gemini", Family::Gemini, Wire::Gemini, Key::ApiKey, catalog::kGeminiBase, "gemini-3.5-flash"},
      {"claude", Family::Claude, Wire::ClaudeMessages, Key::ApiKey, catalog::kClaudeBase, "claude-sonnet-4-6"},
      {"openai", Family::OpenAI, Wire::Responses, Key::ApiKey, catalog::kOpenAiBase, "gpt-5.4-mini"},
      {"azure_openai", Family::AzureOpenAI, Wire::ChatCompletions, Key::ApiKey, "", "gpt-4o-mini"},
      {"openrouter", Family::OpenRouter, Wire::ChatCompletions, Key::ApiKey, catalog::kOpenRouterBase,
       "openai/gpt-4o-mini"},
      {"ollama", Family::Ollama, Wire::ChatCompletions, Key::None, catalog::kOllamaBase, "llama3.2"},
      {"lm_studio", Family::LmStudio, Wire::ChatCompletions, Key::None, catalog::kLmStudioBase, ""},
      {"custom_api", Family::CustomApi, Wire::ChatCompletions, Key::ApiKey, "", ""},
      {"quenlark", Family::Quenlark, Wire::ChatCompletions, Key::ApiKey, "", ""},
  };
  std::set<std::string_view> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* row = catalog::find(c.id);
    ASSERT_NE(row, nullptr);
    seen.insert(row->id);
    EXPECT_EQ(row->family, c.family);
    EXPECT_EQ(row->wire, c.wire);
    EXPECT_EQ(catalog::wire_of(c.id), c.wire);
    EXPECT_EQ(row->key, c.key);
    EXPECT_EQ(catalog::builtin_base(*row), c.base);
    EXPECT_EQ(catalog::family_model_of(c.id), c.model);
  }
  EXPECT_EQ(seen.size(), catalog::rows().size()) << "every row is in the table above";
  // An id nobody knows speaks chat completions and has no built-in model.
  EXPECT_EQ(catalog::wire_of("anthropic"), Wire::ChatCompletions);
  EXPECT_EQ(catalog::family_model_of("anthropic"), "");
}

TEST(LlmCatalog, IdsCompareExactlyExceptWhereAPathTrimsAndFoldsThem) {
  EXPECT_EQ(catalog::find("OpenAI"), nullptr);
  EXPECT_EQ(catalog::find(" openai"), nullptr);
  EXPECT_EQ(catalog::find("custom_provider"), nullptr);
  EXPECT_EQ(catalog::find("custom_provider_")->record, catalog::Record::Custom);
  EXPECT_EQ(catalog::find_loose(" OpenAI "), catalog::find("openai"));

  // The local Codex agent: any case, blanks around.
  EXPECT_TRUE(catalog::is_local_codex(" Codex_OAuth "));
  EXPECT_TRUE(catalog::is_local_codex("LOCAL_CODEX"));
  EXPECT_TRUE(catalog::is_local_codex("codex"));
  EXPECT_FALSE(catalog::is_local_codex("openai"));
  EXPECT_FALSE(catalog::is_local_codex(""));
  EXPECT_EQ(catalog::codex_auth_mode(" Codex_OAuth "), "managed");
  EXPECT_EQ(catalog::codex_auth_mode("LOCAL_CODEX"), "system");
  EXPECT_EQ(catalog::codex_auth_mode(""), "system");
  EXPECT_EQ(catalog::normalize_local_codex_auth_mode(" MANAGED "), "managed");
  EXPECT_EQ(catalog::normalize_local_codex_auth_mode(""), "system");
  EXPECT_EQ(catalog::normalize_local_codex_auth_mode("other"), "system");
  EXPECT_EQ(catalog::codex_unavailable_message("CODEX_OAUTH"),
            edition::text("Codex 授权尚未开放", "Codex authorization is not available yet"));
  EXPECT_EQ(catalog::codex_unavailable_message("local_codex"),
            edition::text("本地 Codex Runtime 尚未开放", "The local Codex runtime is not available yet"));

  // The member agent endpoint is the member service's own id only.
  EXPECT_TRUE(catalog::is_member_agent("plinva_member"));
  EXPECT_FALSE(catalog::is_member_agent("quenlark_member"));
  EXPECT_FALSE(catalog::is_member_agent("Plinva_Member"));

  EXPECT_EQ(catalog::display_name("xai"), "xAI (Grok)");
  EXPECT_EQ(catalog::display_name("custom_provider_x"), edition::text("自定义服务商", "Custom provider"));
  EXPECT_EQ(catalog::display_name("quenlark_member"), edition::text("未知", "Unknown"));
  EXPECT_EQ(catalog::display_name("ark_coding"), edition::text("未知", "Unknown"));
  EXPECT_EQ(catalog::display_name("nobody"), edition::text("未知", "Unknown"));
  EXPECT_EQ(catalog::display_name("openai_compatible"), edition::text("OpenAI 兼容", "OpenAI-compatible"));
  EXPECT_EQ(catalog::display_name("qwen"), edition::text("通义千问", "Qwen"));

  EXPECT_EQ(catalog::xai_lowest_effort(" GROK-4.5 "), "low");
  EXPECT_FALSE(catalog::xai_lowest_effort("grok-4.5-mini"));
}

// Every name a report or a message gives a provider reads in the edition's
// language: the international edition's test report says "OpenAI-compatible".
TEST(LlmCatalog, EveryProviderNameIsInTheEditionsLanguage) {
  auto has_cjk = [](std::string_view text) {
    // Every CJK character in UTF-8 starts with a lead byte of 0xE3 to 0xE9 or 0xEF (the fullwidth forms).
    return std::ranges::any_of(text, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b >= 0xE3 && b <= 0xE9) || b == 0xEF;
    });
  };
  std::vector<std::string> ids{"nobody", "custom_provider_abc"};
  for (const auto& row : catalog::rows()) ids.emplace_back(row.id);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string_view name = catalog::display_name(id);
    EXPECT_FALSE(name.empty());
    if (edition::kChinese) continue;
    EXPECT_FALSE(has_cjk(name)) << name;
  }
}

TEST(LlmCatalog, PriceAndCacheFamiliesOfIdsAndVendorNames) {
  using catalog::Cache;
  using catalog::Price;
  struct Case {
    std::string_view id;
    Price price;
    Cache cache;
  } cases[] = {
      {" Claude ", Price::Claude, Cache::Anthropic},
      {"anthropic", Price::Claude, Cache::Anthropic},
      {"plinva_member", Price::Claude, Cache::Anthropic},
      {"quenlark_member", Price::Claude, Cache::Anthropic},
      {"quenlark_member_beta", Price::Claude, Cache::Anthropic},
      {"quenlark", Price::None, Cache::Anthropic},
      {"quenlark_x", Price::None, Cache::Anthropic},
      {"openai", Price::OpenAi, Cache::OpenAiCompatible},
      {"GPT", Price::OpenAi, Cache::OpenAiCompatible},
      {"azure", Price::OpenAi, Cache::OpenAiCompatible},
      {"azure_openai", Price::None, Cache::OpenAiCompatible},
      {"gemini", Price::Gemini, Cache::Gemini},
      {"google", Price::Gemini, Cache::Gemini},
      {"gemini-pro", Price::None, Cache::OpenAiCompatible},
      {"volcengine", Price::Doubao, Cache::OpenAiCompatible},
      {"ark", Price::Doubao, Cache::OpenAiCompatible},
      {"ark_coding", Price::None, Cache::OpenAiCompatible},
      {"tongyi", Price::Qwen, Cache::OpenAiCompatible},
      {"deepseek", Price::None, Cache::OpenAiCompatible},
      {"", Price::None, Cache::OpenAiCompatible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(catalog::price_of(c.id), c.price);
    EXPECT_EQ(catalog::cache_of(c.id), c.cache);
  }
}

catalog::Settings enabled(std::optional<std::string> endpoint, std::optional<std::string> model,
                          std::optional<std::string> key) {
  return {true, std::move(endpoint), std::move(model), std::move(key)};
}

TEST(LlmCatalog, ValidateSaysWhatIsMissingInTheEditionsLanguage) {
  struct Case {
    std::string_view id;
    catalog::Settings settings;
    std::optional<std::string> token;
    K kind;
    std::string message;
  } cases[] = {
      // Off for want of a key: the key is what the page asks for.
      {"openai", {}, std::nullopt, K::Disabled,
       std::string(edition::text("请先在「语音助手」页面配置OpenAI的 API Key",
                                 "Configure the API key for OpenAI on the Voice assistant page first"))},
      // A keyless provider is switched on by choosing it there.
      {"lm_studio", {}, std::nullopt, K::Disabled,
       std::string(edition::text("请先在「语音助手」页面把提供商选为 LM Studio",
                                 "Choose LM Studio as the provider on the Voice assistant page first"))},
      // A provider the table does not name is called by its id.
      {"ark_coding", {}, std::nullopt, K::Disabled,
       std::string(edition::text("请先在「语音助手」页面配置ark_coding的 API Key",
                                 "Configure the API key for ark_coding on the Voice assistant page first"))},
      {"nobody", enabled("https://h", "m", "k"), std::nullopt, K::Unknown,
       std::string(edition::text("不支持的提供商: Unknown corrector provider: nobody",
                                 "Unsupported provider: Unknown corrector provider: nobody"))},
      {"quenlark", enabled("https://h", "m", "k"), std::nullopt, K::NoToolCalls,
       std::string(catalog::kNoToolCallsText)},
      {"azure_openai", enabled(std::nullopt, "m", "k"), std::nullopt, K::NoEndpoint,
       std::string(edition::text("请先在「语音助手」页面配置Azure OpenAI的 API Endpoint",
                                 "Configure the API endpoint for Azure OpenAI on the Voice assistant page first"))},
      {"lm_studio", enabled(std::nullopt, " ", std::nullopt), std::nullopt, K::NoModel,
       std::string(edition::text("请先在「语音助手」页面配置LM Studio模型", "Configure the model for LM Studio on the Voice assistant page first"))},
      {"openai", enabled(std::nullopt, std::nullopt, std::nullopt), std::nullopt, K::NoApiKey,
       std::string(edition::text("请先在「语音助手」页面配置OpenAI的 API Key",
                                 "Configure the API key for OpenAI on the Voice assistant page first"))},
      {"custom_provider_1", enabled("https://h", "m", std::nullopt), std::nullopt, K::NoApiKey,
       std::string(edition::text("请先在「语音助手」页面配置自定义服务商的 API Key",
                                 "Configure the API key for Custom provider on the Voice assistant page first"))},
      {"plinva_member", enabled(std::nullopt, std::nullopt, "ignored"), "  ", K::SignIn,
       std::string(catalog::kMemberSignInText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto ready = catalog::validate(catalog::find(c.id), c.id, c.settings, c.token);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind, c.kind);
    EXPECT_EQ(ready.error().message, c.message);
  }
}

TEST(LlmCatalog, ValidateFillsWhatTheSettingsLeaveOut) {
  // The family's base and model stand in; a keyless provider gets no key even when one is stored.
  auto ollama = catalog::validate(catalog::find("ollama"), "ollama", enabled(std::nullopt, std::nullopt, "k"), {});
  ASSERT_TRUE(ollama) << ollama.error().message;
  EXPECT_EQ(ollama->endpoint, catalog::kOllamaBase);
  EXPECT_EQ(ollama->model, "llama3.2");
  EXPECT_FALSE(ollama->api_key);

  // The local agent needs no endpoint; its model text is the family's spec.
  auto codex = catalog::validate(catalog::find("codex_oauth"), "codex_oauth", enabled(std::nullopt, "", std::nullopt), {});
  ASSERT_TRUE(codex) << codex.error().message;
  EXPECT_EQ(codex->endpoint, "");
  EXPECT_EQ(codex->model, "gpt-5.5:low");

  // The member service takes the session token, trimmed, as its key.
  auto member = catalog::validate(catalog::find("plinva_member"), "plinva_member",
                                  enabled(std::nullopt, std::nullopt, "stored"), " tok ");
  ASSERT_TRUE(member) << member.error().message;
  EXPECT_EQ(member->api_key, "tok");
  EXPECT_EQ(member->model, "plinva-advanced");

  // What the settings hold is taken as it is.
  auto openai = catalog::validate(catalog::find("openai"), "openai", enabled("https://proxy/v1", " gpt-4o ", "sk"), {});
  ASSERT_TRUE(openai) << openai.error().message;
  EXPECT_EQ(openai->endpoint, "https://proxy/v1");
  EXPECT_EQ(openai->model, " gpt-4o ");
  EXPECT_EQ(openai->api_key, "sk");
}

}  // namespace
