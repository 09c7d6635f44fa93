#include "ai/providers/openai.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "config/store/ai_presets.hpp"
#include "net/model_family.hpp"

namespace ai::providers::openai {

namespace {
constexpr ClientNames kNames{"OpenAI", "OpenAI", "openai"};
}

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

corrector::AttemptResult OpenAIProvider::correct(const corrector::CorrectionRequest& r) const {
  const corrector::CorrectorConfig& s = r.settings;
  if (!s.api_key) return corrector::correction_error("Missing OpenAI API Key");
  CycleRequest cycle{kNames,
                     responses_url(s.endpoint.value_or(config::ai_correction::kOpenAiBase)),
                     {bearer_authorization(*s.api_key)},
                     "openai",
                     s.model,
                     r.use_function_call,
                     r.timeout_secs,
                     r.stop,
                     {}};
  return run_correction_cycle(
      cycle, build_responses_payload(s.model, r.system_prompt, r.text, r.temperature, r.max_tokens, r.use_function_call));
}

}  // namespace ai::providers::openai
