#pragma once
// The user's skills on disk: `skills/<scope>/<name>/SKILL.md` in the
// configuration directory, and `skills/skills-state.json` with the enabled
// flag and creation time of each skill under "{scope}/{name}". Every
// operation resolves the configuration directory itself. Thread-safe: every
// change reads, changes and writes the state file holding the lock of the
// skills folder itself, so no two changes interleave, whatever their thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/skills/skills.hpp"

namespace config::skills::storage {

struct SkillState {
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  bool enabled = false;

  bool operator==(const SkillState&) const = default;
};

using SkillStates = std::map<std::string, SkillState>;

// "{scope}/{name}".
std::string state_key(std::string_view name, SkillScope scope);

// `skills/<scope>` of the configuration directory.
std::filesystem::path scope_dir(const std::filesystem::path& config_dir, SkillScope scope);

// A missing file is an empty map. An unreadable or malformed one is moved
// aside ("skills-state.json.corrupt-<UTC time>") and the states rebuilt from
// the skills on disk, disabled as new skills are, with a warning; an error
// only when it cannot be moved.
Result<SkillStates> load_skill_states();
Status save_skill_states(const SkillStates& states);

// The built-in skills in table order with their states applied (a hidden one
// is always enabled), then the user skills of both scopes ordered by creation
// time (those without a state first, then by scope and name). A skill file
// that cannot be read is logged and left out. Never fails.
std::vector<SkillEntry> load_all_skills();

// Creates or updates a user skill; `previous_name` names the skill being
// edited (a rename when it differs). Voice-input skills are always refused.
Status save_skill(const SkillEntry& skill, const std::optional<std::string>& previous_name);

// Removes a user skill's folder and its state; a missing folder is no error.
Status delete_skill(std::string_view name, SkillScope scope);

// Records the enabled flag of "{scope}/{name}", whether or not such a skill exists.
Status toggle_skill_state(std::string_view name, SkillScope scope, bool enabled);

}  // namespace config::skills::storage
