#pragma once
// Marks on a finished chat request body that let the provider reuse the
// unchanged front of the prompt from its cache.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace chat::cache_control {

enum class ProviderFamily : std::uint8_t { Anthropic, Gemini, OpenAiCompatible };

// The family of the provider's catalogue row (trimmed, any case), or of the
// vendor names the catalogue also knows; OpenAI-style for any other id.
ProviderFamily family_from_provider(std::string_view provider);

// Anthropic: the last tool, the end of the system prompt and the last user
// message get a mark; OpenAI-style bodies get the cache key; Gemini nothing.
void apply(std::string_view provider, std::string_view cache_key, nlohmann::json& body);

}  // namespace chat::cache_control
