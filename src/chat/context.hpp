#pragma once
// The chat's system prompt, built afresh for every turn in two pieces: a
// stable front (identity, tools, style, bias, safety, the skills guide and
// index) that changes only when the skills change, so a provider's prompt
// cache can keep it, and a per-turn tail (memory, style, dictionary, notes,
// the hour, the workspace).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/skills/skills.hpp"

namespace agent::read_policy {
class Protected;
}

namespace chat::context {

struct ChatPromptParts {
  std::string stable_prompt;
  std::string dynamic_prompt;
  // The stable piece, a blank line, then the dynamic piece when there is one.
  std::string joined() const;
};

// `skills` as loaded (built-in and user skills of both scopes); `now` the
// local time shown to the hour. The memory files are read through the read
// policy of `places`, in its data directory; with a configuration directory
// the places are worked out for the one build.
ChatPromptParts build(const agent::read_policy::Protected& places,
                      const std::vector<config::skills::SkillEntry>& skills, std::chrono::system_clock::time_point now);
ChatPromptParts build(const std::filesystem::path& config_dir, const std::vector<config::skills::SkillEntry>& skills,
                      std::chrono::system_clock::time_point now);
// The skills from disk, each user skill as the read policy reads it, and the
// current time.
ChatPromptParts build(const agent::read_policy::Protected& places);
ChatPromptParts build(const std::filesystem::path& config_dir);

}  // namespace chat::context
