#include "config/store/provider_accessors.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/edition.hpp"
#include "config/store/ai_presets.hpp"

using config::clone_trimmed_string;
using config::get_ai_correction_log_provider;
using config::get_input_assistant_model;
using config::get_input_assistant_provider;
using config::get_local_codex_auth_mode;
using config::get_local_codex_proxy_settings;
using config::get_provider_api_key;
using config::get_provider_display_name;
using config::get_provider_endpoint;
using config::get_provider_model;
using config::get_provider_openrouter_route;
using config::get_provider_reasoning_effort;
using config::get_provider_service_tier;
using config::get_selected_input_assistant_provider;
using config::is_ai_provider_enabled;

namespace {

using config::AppConfig;
using config::ai_correction::AiProviderConfig;
using config::ai_correction::CustomProvider;
using Opt = std::optional<std::string>;

AppConfig merged() { return config::default_config(); }

// One provider set-up per row, with what each accessor answers for it.
struct Row {
  const char* name;
  std::function<void(AppConfig&)> setup;
  const char* id;
  Opt endpoint;
  Opt api_key;
  Opt model;
  bool enabled;
};

TEST(ProviderAccessors, AnswerFromRecordLegacyOrBuiltIn) {
  const Row rows[] = {
      {"old file without ai: legacy tier",
       [](AppConfig& c) {
         c.ai.reset();
         c.legacy.corrector_qwen_model = "qwen-max";
         c.legacy.corrector_qwen_api_key = "sk-q";
       },
       "qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "sk-q", "qwen-max", true},
      {"old file: xai has no built-in outside the record tier", [](AppConfig& c) { c.ai.reset(); }, "xai",
       std::nullopt, std::nullopt, std::nullopt, false},
      {"blank model falls to legacy",
       [](AppConfig& c) {
         c.ai->providers->qwen->model = "   ";
         c.legacy.corrector_qwen_model = "qwen-legacy";
       },
       "qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", std::nullopt, "qwen-legacy", false},
      {"xai model absent takes the built-in",
       [](AppConfig& c) {
         c.ai->providers->xai->model.reset();
         c.ai->providers->xai->api_key = "xk";
       },
       "xai", "https://api.x.ai/v1", "xk", "grok-4.5", true},
      {"xai model empty gives nothing", [](AppConfig& c) { c.ai->providers->xai->model = ""; }, "xai",
       "https://api.x.ai/v1", std::nullopt, std::nullopt, false},
      {"ollama needs enabled",
       [](AppConfig& c) { c.ai->providers->ollama->model = "llama3.2"; }, "ollama", "http://localhost:11434",
       std::nullopt, "llama3.2", false},
      {"ollama switched on, model from the flat mirror",
       [](AppConfig& c) { c.ai->providers->ollama->enabled = true; }, "ollama", "http://localhost:11434",
       std::nullopt, "llama3.2", true},
      {"ollama without any model",
       [](AppConfig& c) { c.legacy.corrector_ollama_model.reset(); }, "ollama", "http://localhost:11434",
       std::nullopt, std::nullopt, false},
      {"explicit off wins over a key",
       [](AppConfig& c) {
         c.ai->providers->openai->enabled = false;
         c.ai->providers->openai->api_key = "sk";
       },
       "openai", "https://api.openai.com/v1", "sk", "gpt-5.4-mini", false},
      {"key from legacy makes a keyed provider usable",
       [](AppConfig& c) { c.legacy.corrector_openai_api_key = "sk-old"; }, "openai", "https://api.openai.com/v1",
       "sk-old", "gpt-5.4-mini", true},
      {"codex alias reads local_codex model only",
       [](AppConfig& c) { c.ai->providers->local_codex->enabled = true; }, "codex", std::nullopt, std::nullopt,
       "gpt-5.5:low", true},
      {"codex_oauth keyless", [](AppConfig&) {}, "codex_oauth", std::nullopt, std::nullopt, "gpt-5.5:low", false},
      {"custom provider without key is usable",
       [](AppConfig& c) {
         CustomProvider p;
         p.id = "custom_provider_1";
         p.endpoint = "https://llm.example.com/v1";
         p.model = "m";
         c.ai->providers->custom_providers = std::vector<CustomProvider>{p};
       },
       "custom_provider_1", "https://llm.example.com/v1", std::nullopt, "m", true},
      {"custom provider with blank endpoint",
       [](AppConfig& c) {
         CustomProvider p;
         p.id = "custom_provider_1";
         p.endpoint = " ";
         p.api_key = "k";
         c.ai->providers->custom_providers = std::vector<CustomProvider>{p};
       },
       "custom_provider_1", std::nullopt, "k", std::nullopt, false},
      {"quenlark key from legacy", [](AppConfig& c) { c.legacy.corrector_quenlark_api_key = "qk"; }, "quenlark",
       std::nullopt, "qk", std::nullopt, true},
      {"member needs a pro tier",
       [](AppConfig& c) {
         c.auth = config::AuthState{};
         c.auth->membership = config::MembershipInfo{};
         c.auth->membership->tier = "PRO";
       },
       "plinva_member", std::nullopt, std::nullopt, std::nullopt, false},
      {"member with eligible allowance",
       [](AppConfig& c) {
         c.auth = config::AuthState{};
         c.auth->membership = config::MembershipInfo{};
         c.auth->membership->freeAllowance = config::FreeAllowancePolicy{true, std::nullopt, std::nullopt};
       },
       "plinva_member", std::nullopt, std::nullopt, std::nullopt, true},
      {"quenlark_member never", [](AppConfig&) {}, "quenlark_member", std::nullopt, std::nullopt, std::nullopt, false},
      {"ark coding built-ins", [](AppConfig& c) { c.ai->providers->ark_coding.reset(); }, "ark_coding",
       "https://ark.cn-beijing.volces.com/api/coding/v3", std::nullopt, "doubao-seed-2-0-lite", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppConfig c = merged();
    row.setup(c);
    EXPECT_EQ(get_provider_endpoint(c, row.id), row.endpoint);
    EXPECT_EQ(get_provider_api_key(c, row.id), row.api_key);
    EXPECT_EQ(get_provider_model(c, row.id), row.model);
    EXPECT_EQ(is_ai_provider_enabled(c, row.id), row.enabled);
  }
}

TEST(ProviderAccessors, OptionsRoutesAndAssistant) {
  AppConfig c = merged();
  c.ai->providers->volcengine->service_tier = " fast ";
  EXPECT_EQ(get_provider_service_tier(c, "volcengine"), " fast ");
  c.ai->providers->volcengine->service_tier = "Fast";
  EXPECT_EQ(get_provider_service_tier(c, "volcengine"), std::nullopt);

  EXPECT_EQ(get_provider_reasoning_effort(c, "ark_coding"), "minimal");
  EXPECT_EQ(get_provider_reasoning_effort(c, "xai"), "low");
  c.ai->providers->xai->model = "grok-5";
  EXPECT_EQ(get_provider_reasoning_effort(c, "xai"), std::nullopt);

  c.ai->providers->openrouter->openrouter_routes = std::map<std::string, config::ai_correction::OpenRouterRoutePreference>{
      {"a/m", {" Prefer ", " tag "}}, {"b/m", {std::nullopt, "tag"}}};
  EXPECT_EQ(get_provider_openrouter_route(c, "openrouter", "a/m"), std::make_pair(std::string("prefer"), std::string("tag")));
  EXPECT_EQ(get_provider_openrouter_route(c, "openrouter", "b/m"), std::nullopt);
  EXPECT_EQ(get_provider_openrouter_route(c, "openai", "a/m"), std::nullopt);

  c.ai->input_assistant->provider = "none";
  EXPECT_EQ(get_selected_input_assistant_provider(c), std::nullopt);
  c.ai->input_assistant->provider = "None";
  EXPECT_EQ(get_selected_input_assistant_provider(c), "None");
  EXPECT_EQ(get_input_assistant_provider(c), std::nullopt);
  c.ai->input_assistant->provider = "deepseek";
  c.ai->providers->deepseek->api_key = "k";
  EXPECT_EQ(get_input_assistant_provider(c), "deepseek");
  EXPECT_EQ(get_input_assistant_model(c, "deepseek"), "deepseek-v4-flash");

  c.ai->correction->provider = "none";
  EXPECT_EQ(get_ai_correction_log_provider(c), "disabled");
  c.ai->correction->provider = "deepseek";
  EXPECT_EQ(get_ai_correction_log_provider(c), "deepseek");
  c.ai->correction->enabled = false;
  EXPECT_EQ(get_ai_correction_log_provider(c), "disabled");

  EXPECT_STREQ(get_provider_display_name("custom_provider_"), edition::text("自定义服务商", "Custom provider").data());
  EXPECT_STREQ(get_provider_display_name("custom_provider"), edition::text("未知", "Unknown").data());
  EXPECT_STREQ(get_provider_display_name("quenlark_member"), edition::text("未知", "Unknown").data());
  EXPECT_STREQ(get_provider_display_name("xai"), "xAI (Grok)");
  EXPECT_EQ(get_local_codex_auth_mode(" Codex_OAuth "), "managed");
  EXPECT_EQ(get_local_codex_auth_mode(""), "system");
  EXPECT_EQ(clone_trimmed_string("\u3000 x \n"), "x");
  EXPECT_EQ(clone_trimmed_string("  "), std::nullopt);

  c.ai->codex_network = config::ai_correction::CodexNetworkSettings{"manual", " ", std::nullopt};
  auto proxy = get_local_codex_proxy_settings(c);
  EXPECT_EQ(proxy.mode, "manual");
  EXPECT_EQ(proxy.proxy_url, " ");
  EXPECT_EQ(proxy.no_proxy, "127.0.0.1,localhost");
}

}  // namespace
