#include "ai/providers/volcengine.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "base/unicode_text.hpp"

namespace ai::providers::volcengine {

nlohmann::json build_volcengine_chat_payload(const corrector::CorrectorConfig& settings, std::string_view system_prompt,
                                             std::string_view text, float temperature, std::uint32_t max_tokens,
                                             bool use_function_call) {
  nlohmann::json body = {
      {"model", settings.model},
      {"messages", chat_messages(system_prompt, text, use_function_call)},
      {"temperature", static_cast<double>(temperature)},
      {"max_output_tokens", max_tokens},
      {"reasoning_effort", "minimal"},
  };
  apply_service_tier(body, settings.service_tier);
  if (use_function_call) {
    body["tools"] = nlohmann::json::array({return_correction_chat_tool()});
    body["tool_choice"] = return_correction_chat_tool_choice();
  }
  return body;
}

void apply_service_tier(nlohmann::json& body, const std::optional<std::string>& tier) {
  if (tier && unicode_text::trim(*tier) == "fast") body["service_tier"] = "fast";
}

}  // namespace ai::providers::volcengine
