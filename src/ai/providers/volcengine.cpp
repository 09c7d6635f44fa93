#include "ai/providers/volcengine.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "base/unicode_text.hpp"
#include "config/store/ai_presets.hpp"

namespace ai::providers::volcengine {

namespace {
constexpr ClientNames kNames{"Volcengine", "Volcengine", "volcengine"};
}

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

corrector::AttemptResult VolcengineProvider::correct(const corrector::CorrectionRequest& r) const {
  const corrector::CorrectorConfig& s = r.settings;
  if (!s.api_key) return corrector::correction_error("Missing Volcengine API Key");
  // The base is used as configured: a trailing "/" is the user's to keep.
  std::string url = s.endpoint.value_or(config::ai_correction::kVolcengineArkBase) + "/chat/completions";
  CycleRequest cycle{kNames,   std::move(url), {bearer_authorization(*s.api_key)},
                     "volcengine", s.model,    r.use_function_call,
                     r.timeout_secs, r.stop,   {}};
  return run_correction_cycle(cycle, build_volcengine_chat_payload(s, r.system_prompt, r.text, r.temperature,
                                                                   r.max_tokens, r.use_function_call));
}

}  // namespace ai::providers::volcengine
