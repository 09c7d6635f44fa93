#pragma once
// The correction request of the provider "openai": one request to the OpenAI
// responses interface with the system prompt as instructions and the text as
// the one input message. The client is a row of the provider table.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ai::providers::openai {

// A base URL, or one that already ends in "/responses" or
// "/chat/completions", turned into the responses URL.
std::string responses_url(std::string_view base);

nlohmann::json build_responses_payload(std::string_view model, std::string_view system_prompt, std::string_view text,
                                       float temperature, std::uint32_t max_tokens, bool use_function_call);

}  // namespace ai::providers::openai
