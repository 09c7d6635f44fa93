#pragma once
// The correction request of the provider "volcengine": one request to the
// chat-completions interface of the Volcengine Ark model service. The client
// is a row of the provider table.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"

namespace ai::providers::volcengine {

// Reads `model` and `service_tier` of the settings.
nlohmann::json build_volcengine_chat_payload(const corrector::CorrectorConfig& settings, std::string_view system_prompt,
                                             std::string_view text, float temperature, std::uint32_t max_tokens,
                                             bool use_function_call);
// "service_tier": "fast" when the tier, trimmed, is exactly "fast";
// anything else leaves the body as it is.
void apply_service_tier(nlohmann::json& body, const std::optional<std::string>& tier);

}  // namespace ai::providers::volcengine
