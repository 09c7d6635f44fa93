#include "ai/providers/openai.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "net/model_family.hpp"

namespace ai::providers::openai {

std::string responses_url(std::string_view base) {
  constexpr std::string_view kResponses = "/responses";
  constexpr std::string_view kChatCompletions = "/chat/completions";
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kResponses)) return std::string(base);
  if (base.ends_with(kChatCompletions)) base.remove_suffix(kChatCompletions.size());
  return std::string(base) + std::string(kResponses);
}

nlohmann::json build_responses_payload(std::string_view model, std::string_view system_prompt, std::string_view text,
                                       float temperature, std::uint32_t max_tokens, bool use_function_call) {
  nlohmann::json body = {
      {"model", model},
      {"instructions", system_prompt},
      {"input", nlohmann::json::array({{{"type", "message"},
                                         {"role", "user"},
                                         {"content", nlohmann::json::array({{{"type", "input_text"}, {"text", text}}})}}})},
      {"max_output_tokens", max_tokens},
      {"store", false},
  };
  ai::common::apply_openai_responses_generation_config(
      body, model, ai::common::openai_reasoning_effort_for_disabled_mode(model), static_cast<double>(temperature));
  if (use_function_call) {
    body["tools"] = nlohmann::json::array({return_correction_tool()});
    body["tool_choice"] = {{"type", "function"}, {"name", ai::common::kCorrectionToolName}};
  }
  return body;
}

}  // namespace ai::providers::openai
