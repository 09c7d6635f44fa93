#pragma once
// The debug summary of a voice-input system prompt: sizes and skill names
// only, never the dictionary, preference, memory or prompt texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/skills/skills.hpp"

namespace ai::prompt_preview {

// One debug line; nothing is computed while debug logging is off.
void debug_log_voice_input_system_prompt_preview(std::string_view tag, std::string_view provider_id,
                                                 config::skills::OrganizeLevel level, std::string_view base_prompt,
                                                 std::string_view full_prompt, std::string_view dictionary,
                                                 const std::optional<std::string>& preference,
                                                 std::string_view memory,
                                                 const std::vector<config::skills::SkillEntry>& skills);

}  // namespace ai::prompt_preview
