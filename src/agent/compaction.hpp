#pragma once
// Keeping a conversation inside the model's context window: the compaction
// that replaces the older part of a conversation by a summary, and the pruning
// of images the model has already seen. The window and the estimate it
// measures with are in `compaction_limits`.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/compaction_limits.hpp"
#include "agent/llm_client.hpp"

namespace agent::compaction {

using Json = nlohmann::json;

// The first `n` characters and "..." when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t n);

std::uint64_t count_image_blocks(const std::vector<Json>& messages);
std::uint64_t count_completed_turns(const std::vector<Json>& messages);
// Images of older turns replaced by a placeholder; true when one was.
bool prune_processed_images(std::vector<Json>& messages);
std::string build_conversation_for_llm(const std::vector<Json>& messages);
std::string build_text_summary(const std::vector<Json>& messages);

inline constexpr std::string_view kImageRemoved = "[image data removed - already processed by model]";
extern const std::string_view kCompactionPrompt;

// What the summary request needs; without it the digest is written.
// The run's endpoint, its tier too: a summary asked for mid-run is as urgent
// as its turns.
using ModelSettings = config::llm_catalog::ModelEndpoint;

// Compacts once the estimate reaches 60 % of the window. Blocks for the
// summary request.
bool compact_if_needed(std::string_view model, const std::optional<ModelSettings>& settings,
                       std::vector<Json>& messages, const llm_client::CallEnv& env = {});

}  // namespace agent::compaction
