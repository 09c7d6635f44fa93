// The model-family request switches: one table of model ids with what each
// family test answers, the body edits, and model ids in request paths.
#include "net/model_family.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace net;
using nlohmann::json;

TEST(ModelFamily, ModelIdTable) {
  struct Case {
    std::string model;
    bool openai_reasoning;
    std::string_view disabled_effort;
    std::string gemini_level;  // "" when the thinking config has no level
    double gemini_temperature;
    std::uint32_t gemini_tokens;  // for a requested 4096
  } cases[] = {
      {"gpt-5.4-mini", true, "none", "", 0.1, 4096},
      {"GPT-5.4-MINI", true, "none", "", 0.1, 4096},
      {"gpt-5.5", true, "none", "", 0.1, 4096},
      {"gpt-5", true, "minimal", "", 0.1, 4096},
      {"gpt-5.0-mini", true, "minimal", "", 0.1, 4096},
      {"gpt-5.99999999999", true, "minimal", "", 0.1, 4096},  // digits overflow 32 bits
      {"gpt-5-pro", true, "high", "", 0.1, 4096},
      {" gpt-5", false, "minimal", "", 0.1, 4096},  // no trimming
      {"o3-mini", true, "minimal", "", 0.1, 4096},
      {"o2", false, "minimal", "", 0.1, 4096},
      {"o5", false, "minimal", "", 0.1, 4096},
      {"gpt-4o", false, "minimal", "", 0.1, 4096},
      {"", false, "minimal", "", 0.1, 4096},
      {"gemini-3.1-pro-preview", false, "minimal", "LOW", 1.0, 32768},
      {"gemini-3.5-flash", false, "minimal", "MINIMAL", 0.1, 8192},
      {"gemini-2.5-pro", false, "minimal", "", 0.1, 4096},
      {"gemini-2.5-flash", false, "minimal", "", 0.1, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_openai_reasoning_model(c.model), c.openai_reasoning);
    EXPECT_EQ(openai_reasoning_effort_for_disabled_mode(c.model), c.disabled_effort);
    json thinking = gemini_thinking_config_for_model(c.model);
    EXPECT_EQ(thinking.at("includeThoughts"), false);
    EXPECT_EQ(thinking.value("thinkingLevel", ""), c.gemini_level);
    bool two_five_pro = c.model.find("gemini-2.5-pro") != std::string::npos;
    EXPECT_EQ(thinking.contains("thinkingBudget"), c.gemini_level.empty() && !two_five_pro);
    EXPECT_EQ(gemini_effective_temperature_for_model(c.model, 0.1), c.gemini_temperature);
    EXPECT_EQ(gemini_effective_max_output_tokens_for_model(c.model, 4096), c.gemini_tokens);
    EXPECT_EQ(gemini_effective_max_output_tokens_for_model(c.model, 65536), 65536u);
  }
  EXPECT_EQ(xai_reasoning_effort_for_lowest_mode("  GROK-4.5 "), "low");
  EXPECT_EQ(xai_reasoning_effort_for_lowest_mode("grok-4.5-fast"), std::nullopt);
}

TEST(ModelFamily, OpenAiResponsesGenerationConfig) {
  json reasoning = {{"temperature", 0.5}};
  apply_openai_responses_generation_config(reasoning, "gpt-5.4-mini", "none", 0.1);
  EXPECT_EQ(reasoning, json::parse(R"({"reasoning":{"effort":"none"},"text":{"verbosity":"low"}})"));
  json plain = json::object();
  apply_openai_responses_generation_config(plain, "gpt-4o", "minimal", static_cast<double>(0.1f));
  EXPECT_EQ(plain.dump(), R"({"temperature":0.10000000149011612})");
}

TEST(ModelFamily, OpenRouterRoute) {
  using Route = OpenRouterRoutePreference;
  struct Case {
    std::optional<Route> route;
    std::string before;
    std::string after;
  } cases[] = {
      {Route{" prefer ", " tag "}, R"({"provider":{"only":["x"],"keep":1}})",
       R"({"provider":{"allow_fallbacks":true,"keep":1,"order":["tag"]}})"},
      {Route{"only", "tag"}, R"({"provider":"cheap"})", R"({"provider":{"allow_fallbacks":false,"only":["tag"]}})"},
      {Route{"Prefer", "tag"}, R"({})", R"({"provider":{}})"},
      {Route{"auto", "tag"}, R"({})", R"({})"},
      {Route{std::nullopt, "tag"}, R"({})", R"({})"},
      {Route{"only", "  "}, R"({})", R"({})"},
      {std::nullopt, R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    json body = json::parse(c.before);
    apply_openrouter_route(body, c.route);
    EXPECT_EQ(body, json::parse(c.after));
  }
}

TEST(ModelFamily, ThinkingSwitchesAndMiniMax) {
  struct Case {
    std::string body;
    std::string reasoning;
  } openrouter[] = {
      {R"({"model":"x-ai/grok-4.5:beta"})", R"({"effort":"low","exclude":true})"},
      {R"({"model":"google/gemini-3.5-flash"})", R"({"effort":"minimal","exclude":true})"},
      {R"({"model":"openai/gpt-4o-mini","reasoning":{"max_tokens":9}})", R"({"effort":"none"})"},
      {R"({})", R"({"effort":"none"})"},
  };
  for (const auto& c : openrouter) {
    json body = json::parse(c.body);
    disable_openrouter_reasoning(body);
    EXPECT_EQ(body.at("reasoning"), json::parse(c.reasoning)) << c.body;
  }
  json deepseek = {{"reasoning_content", "x"}};
  disable_deepseek_thinking(deepseek);
  EXPECT_EQ(deepseek, json::parse(R"({"thinking":{"type":"disabled"}})"));

  EXPECT_EQ(minimax_chat_completions_url("https://m/v1///"), "https://m/v1/chat/completions");
  EXPECT_EQ(minimax_chat_completions_url("https://m/v1/chat/completions/"), "https://m/v1/chat/completions");
  EXPECT_EQ(minimax_chat_completions_url(""), "/chat/completions");
  json hot = {{"max_tokens", 10}, {"max_completion_tokens", 1}, {"temperature", 3}};
  apply_minimax_chat_parameters(hot, "MiniMax-M3  ");
  EXPECT_EQ(hot, json::parse(R"({"max_completion_tokens":10,"temperature":2.0,"thinking":{"type":"disabled"}})"));
  json cold = {{"temperature", -1}};
  apply_minimax_chat_parameters(cold, "minimax-m2.7");
  EXPECT_EQ(cold, json::parse(R"({"temperature":0.0})"));
}

TEST(ModelFamily, ModelIdsInRequestPaths) {
  struct Case {
    std::string model;
    std::optional<std::string> path;
  } cases[] = {
      {"openai/gpt-4o-mini", "openai/gpt-4o-mini"},
      {"deepseek/deepseek-r1:free", "deepseek/deepseek-r1:free"},
      {"vendor/a b?c#d", "vendor/a%20b%3Fc%23d"},
      {"../admin", std::nullopt},
      {"vendor/./model", std::nullopt},
      {"vendor/..", std::nullopt},
      {"v1.5/model..x", "v1.5/model..x"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = model_id_path(c.model);
    EXPECT_EQ(got.has_value(), c.path.has_value()) << c.model;
    if (got && c.path) {
      EXPECT_EQ(*got, *c.path);
    }
  }
}

}  // namespace
