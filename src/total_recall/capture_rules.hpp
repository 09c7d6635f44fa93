#pragma once
// Whether the focused application is one the user chose to watch: four
// built-in chat applications by id, and the user's own applications
// ("custom:<id>") matched field by field. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "config/focus_info.hpp"
#include "config/total_recall_config.hpp"

namespace total_recall::capture {

using config::ai_correction::MemoryLearningCustomApp;

inline constexpr std::string_view kCustomPrefix = "custom:";

// Lower case over all of Unicode (not only ASCII), as the tests compare.
std::string unicode_lower(std::string_view text);

// Only the built-in ids ("wechat", "wecom", "feishu", "dingtalk") match.
bool focus_matches_app(const config::FocusInfo& focus, std::string_view app_id);
bool is_target_for_enabled_app_rules(const config::FocusInfo& focus, const std::vector<std::string>& enabled_apps,
                                     const std::vector<MemoryLearningCustomApp>& custom_apps);

}  // namespace total_recall::capture
