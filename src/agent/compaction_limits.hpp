#pragma once
// What the agent measures conversations with, without a tokenizer: the table
// of context windows by model name and the token estimate. Apart from the
// compaction itself so the runner can measure without including it.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace agent::compaction {

using Json = nlohmann::json;

// Every "all of" substring and, when the list is not empty, one "any of"
// substring must occur in the lower-cased model name.
struct ModelContextRule {
  std::vector<std::string_view> all_of;
  std::vector<std::string_view> any_of;
  std::uint64_t context_window = 0;
};
const std::vector<ModelContextRule>& model_context_rules();
inline constexpr std::uint64_t kFallbackContextWindow = 32000;

std::uint64_t resolve_model_capabilities(std::string_view model);
// The same, with a warning for the fallback.
std::uint64_t model_context_limit(std::string_view model);

std::uint64_t estimate_text_tokens(std::string_view text);
std::uint64_t estimate_tokens(const std::vector<Json>& messages);

}  // namespace agent::compaction
