#pragma once
// What the agent measures conversations with, without a tokenizer: the
// context window of a model (the catalogue's windows by model name) and the
// token estimate. Apart from the compaction itself so the runner can measure
// without including it.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace agent::compaction {

using Json = nlohmann::json;

inline constexpr std::uint64_t kFallbackContextWindow = 32000;

// The catalogue's window for the model, else the fallback.
std::uint64_t resolve_model_capabilities(std::string_view model);
// The same, with a warning for the fallback.
std::uint64_t model_context_limit(std::string_view model);

std::uint64_t estimate_text_tokens(std::string_view text);
std::uint64_t estimate_tokens(const std::vector<Json>& messages);

}  // namespace agent::compaction
