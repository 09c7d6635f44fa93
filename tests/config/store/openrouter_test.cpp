#include "config/store/openrouter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/openrouter_endpoint.hpp"

using config::normalize_openrouter_endpoint_base;
using config::normalize_openrouter_model_path;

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

TEST(OpenRouter, ListedEndpointsAsTheFrontEndReceivesThem) {
  nlohmann::json element = {{"name", "Provider | \"model\""}, {"provider_name", "P"}, {"tag", "p/fp8"},
                            {"supported_parameters", {"tools"}}, {"uptime_last_30m", 99.5},
                            {"latency_last_30m", {{"p50", 12}, {"p75", "slow"}, {"p99", 1.5}}},
                            {"throughput_last_30m", {{"p10", 1}}}};
  auto e = config::ai_correction::openrouter_model_endpoint(element);
  ASSERT_TRUE(e);
  EXPECT_EQ(config::record::to_compact(*e),
            R"({"name":"Provider | \"model\"","provider_name":"P","tag":"p/fp8","status":null,)"
            R"("supported_parameters":["tools"],"uptime_last_30m":99.5,"uptime_last_5m":null,"uptime_last_1d":null,)"
            R"("latency_last_30m":{"p50":12.0,"p75":null,"p90":null,"p99":1.5},"throughput_last_30m":null})");
}

}  // namespace
