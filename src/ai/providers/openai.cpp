#include "ai/providers/openai.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "net/ai_chat.hpp"
#include "net/model_family.hpp"

namespace ai::providers::openai {

std::string responses_url(std::string_view base) { return net::responses_url(base); }

nlohmann::json build_responses_payload(std::string_view model, std::string_view system_prompt, std::string_view text,
                                       float temperature, std::uint32_t max_tokens, bool use_function_call) {
  nlohmann::json body = ai_chat::build_responses_request(
      model, system_prompt, nlohmann::json::array({{{"type", "input_text"}, {"text", text}}}), max_tokens,
      static_cast<double>(temperature));
  if (use_function_call) {
    body["tools"] = nlohmann::json::array({return_correction_tool()});
    body["tool_choice"] = {{"type", "function"}, {"name", net::kCorrectionToolName}};
  }
  return body;
}

}  // namespace ai::providers::openai
