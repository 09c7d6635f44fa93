#include "openrouter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

TEST(OpenRouter, EndpointBase) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://openrouter.ai/api/v1/chat/completions/ ", "https://openrouter.ai/api/v1"},
      {"https://openrouter.ai/api/v1/chat/completions/extra/", "https://openrouter.ai/api/v1/chat/completions/extra"},
      {"/chat/completions", ""},
      {"https://openrouter.ai/api/v1///", "https://openrouter.ai/api/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_openrouter_endpoint_base(in), out) << in;
}

TEST(OpenRouter, ModelPathRefusesWhatWouldChangeTheRequest) {
  EXPECT_EQ(normalize_openrouter_model_path(" /openai/gpt-4o:free/ "), "openai/gpt-4o:free");
  const std::pair<const char*, const char*> refused[] = {
      {"   ", "Enter an OpenRouter model ID first"},
      {"///", "Enter an OpenRouter model ID first"},
      {"openai/gpt 4o", "OpenRouter model ID contains unsupported characters"},
      {"a@b", "OpenRouter model ID contains unsupported characters"},
      {"modèle", "OpenRouter model ID contains unsupported characters"},
      {"a?x=1", "OpenRouter model ID contains unsupported characters"},
      {"../../keys", "OpenRouter model ID contains an invalid path segment"},
      {"openai/./gpt", "OpenRouter model ID contains an invalid path segment"},
      {"openai/..", "OpenRouter model ID contains an invalid path segment"},
  };
  for (const auto& [in, error] : refused) {
    auto r = normalize_openrouter_model_path(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error) << in;
  }
  EXPECT_TRUE(normalize_openrouter_model_path("a/..b/c.d"));
}

TEST(OpenRouter, PercentilesAndWriters) {
  nlohmann::json stats = {{"p50", 12}, {"p75", "slow"}, {"p99", 1.5}};
  auto parsed = parse_openrouter_percentile_stats(&stats);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->p50, 12.0);
  EXPECT_FALSE(parsed->p75);
  nlohmann::json none = {{"p10", 1}};
  EXPECT_FALSE(parse_openrouter_percentile_stats(&none));
  nlohmann::json null_value;
  EXPECT_FALSE(parse_openrouter_percentile_stats(&null_value));
  EXPECT_FALSE(parse_openrouter_percentile_stats(nullptr));

  OpenRouterModelEndpoint e;
  e.name = "Provider | \"model\"";
  e.provider_name = "P";
  e.tag = "p/fp8";
  e.supported_parameters = {"tools"};
  e.uptime_last_30m = 99.5;
  e.uptime_last_5m = std::nan("");
  e.latency_last_30m = parsed;
  std::string out;
  write_openrouter_model_endpoint(e, out);
  EXPECT_EQ(out,
            R"({"name":"Provider | \"model\"","provider_name":"P","tag":"p/fp8","status":null,)"
            R"("supported_parameters":["tools"],"uptime_last_30m":99.5,"uptime_last_5m":null,"uptime_last_1d":null,)"
            R"("latency_last_30m":{"p50":12.0,"p75":null,"p90":null,"p99":1.5},"throughput_last_30m":null})");
  e.status = -2;
  out.clear();
  write_openrouter_model_endpoint(e, out);
  EXPECT_NE(out.find(R"("status":-2,)"), std::string::npos);
}

}  // namespace
