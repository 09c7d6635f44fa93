#include "ai/providers/volcengine.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "net/ai_chat.hpp"
#include "net/model_family.hpp"

namespace ai::providers::volcengine {

nlohmann::json build_volcengine_chat_payload(const corrector::CorrectorConfig& settings, std::string_view system_prompt,
                                             std::string_view text, float temperature, std::uint32_t max_tokens,
                                             bool use_function_call) {
  nlohmann::json body = {
      {"model", settings.model},
      {"messages", chat_messages(system_prompt, text, use_function_call)},
      {"temperature", static_cast<double>(temperature)},
      {"max_tokens", max_tokens},
  };
  // Ark's thinking off, as the assistant's and the chat's requests switch it.
  ai_chat::apply_thinking_switch(body, config::llm_catalog::Thinking::VolcengineMinimal, settings.model);
  apply_service_tier(body, settings.service_tier);
  if (use_function_call) {
    body["tools"] = nlohmann::json::array({return_correction_chat_tool()});
    body["tool_choice"] = return_correction_chat_tool_choice();
  }
  return body;
}

void apply_service_tier(nlohmann::json& body, const std::optional<std::string>& tier) {
  net::apply_fast_service_tier(body, tier);
}

}  // namespace ai::providers::volcengine
