#pragma once
// The skills compiled into the program. Four of them are hidden: the front end
// never lists them and their state cannot be switched, because the correction
// paths and the assistant rely on them.
#include <string_view>
#include <vector>

#include "config/skills/skills.hpp"

namespace config::skills::builtin {

// The compiled-in skills in table order with their default states, parsed on
// first use; a copy of the whole list. Thread-safe.
std::vector<SkillEntry> builtin_skills();

// True for "AI Draft", "Deep Cleanup", "Light Cleanup" and
// "quenlark-troubleshooting", by exact name in either scope.
bool is_hidden_builtin(std::string_view name);

// True when a built-in skill of `scope` has exactly this name.
bool is_builtin_skill(std::string_view name, SkillScope scope);

}  // namespace config::skills::builtin
