#include "config/openrouter_endpoint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using config::ai_correction::openrouter_model_endpoint;
namespace record = config::record;

std::string built(const std::string& element) {
  auto e = openrouter_model_endpoint(nlohmann::json::parse(element));
  return e ? record::to_compact(*e) : "none";
}

TEST(OpenRouterModelEndpoint, BuiltFromListingElementWithFallbacks) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tag":" a "})",
       R"({"name":"a","provider_name":"a","tag":"a","status":null,"supported_parameters":[],)"
       R"("uptime_last_30m":null,"uptime_last_5m":null,"uptime_last_1d":null,"latency_last_30m":null,)"
       R"("throughput_last_30m":null})"},
      {R"({"tag":"   "})", "none"},
      {R"({"tag":5,"name":"x"})", "none"},
      {R"({"name":"x"})", "none"},
      {R"("tag")", "none"},
      {R"({"tag":"deepinfra/fp8","name":" DeepInfra ","provider_name":7,"status":-2,)"
       R"("supported_parameters":["tools",1,null,"temperature"],"uptime_last_30m":99,"uptime_last_5m":"x",)"
       R"("uptime_last_1d":97.25,"latency_last_30m":{"p90":1},"throughput_last_30m":{"p50":"fast"}})",
       R"({"name":" DeepInfra ","provider_name":"deepinfra/fp8","tag":"deepinfra/fp8","status":-2,)"
       R"("supported_parameters":["tools","temperature"],"uptime_last_30m":99.0,"uptime_last_5m":null,)"
       R"("uptime_last_1d":97.25,"latency_last_30m":{"p50":null,"p75":null,"p90":1.0,"p99":null},)"
       R"("throughput_last_30m":null})"},
      {R"({"tag":"t","status":1.0,"supported_parameters":"tools","latency_last_30m":null})",
       R"({"name":"t","provider_name":"t","tag":"t","status":null,"supported_parameters":[],)"
       R"("uptime_last_30m":null,"uptime_last_5m":null,"uptime_last_1d":null,"latency_last_30m":null,)"
       R"("throughput_last_30m":null})"},
      {R"({"tag":"t","status":9223372036854775808})",
       R"({"name":"t","provider_name":"t","tag":"t","status":null,"supported_parameters":[],)"
       R"("uptime_last_30m":null,"uptime_last_5m":null,"uptime_last_1d":null,"latency_last_30m":null,)"
       R"("throughput_last_30m":null})"},
  };
  for (const auto& [element, expected] : cases) EXPECT_EQ(built(element), expected) << element;
}

}  // namespace
