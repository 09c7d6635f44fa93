#pragma once
// Bodies of the application's own commands: the configuration as the pages
// read and save it, the edition, windows and their theme, the desktop's
// permissions (granted where the desktop asks none), the folders shown in the
// file manager, the update check and installation, and quitting.
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace system_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kUpdateProgressEvent = "update-download-progress";
inline constexpr std::string_view kInvalidSkillScope = "Invalid skill scope: {}";
inline constexpr std::string_view kNoOpener = "no program to open it with is available";

// --- configuration, edition and application ---
Result<Answer> get_config(Call& call);
Result<Answer> save_config(Call& call);
Result<Answer> log_frontend_config_event(Call& call);
Result<Answer> get_edition_info(Call& call);
Result<Answer> get_available_recognition_languages(Call& call);
Result<Answer> get_user_id(Call& call);
Result<Answer> is_autostart(Call& call);
Result<Answer> refresh_http_client(Call& call);
Result<Answer> set_app_theme(Call& call);
Result<Answer> set_dock_visibility(Call& call);
Result<Answer> set_window_chrome_dim(Call& call);
Result<Answer> show_main_window(Call& call);
Result<Answer> quit_app(Call& call);
Result<Answer> check_for_update(Call& call);
Result<Answer> download_and_install_update(Call& call);

// --- permissions ---
Result<Answer> check_accessibility_permission(Call& call);
Result<Answer> request_accessibility_permission(Call& call);
Result<Answer> open_accessibility_settings(Call& call);
Result<Answer> get_microphone_permission_status(Call& call);
Result<Answer> request_microphone_permission(Call& call);
Result<Answer> open_microphone_settings(Call& call);

// --- windows and folders ---
Result<Answer> show_notification_window(Call& call);
Result<Answer> hide_notification_window(Call& call);
Result<Answer> hide_agent_log_window(Call& call);
Result<Answer> open_log_dir(Call& call);
Result<Answer> open_memory_dir(Call& call);
Result<Answer> open_recordings_dir(Call& call);
Result<Answer> open_recordings_parent_dir(Call& call);
Result<Answer> open_screenshots_dir(Call& call);
Result<Answer> open_skills_dir(Call& call);

// Hands `target` to the desktop's opener; `failure` ("Failed to open ...: {}")
// takes the reason. Shared by every command that shows a folder.
Status open_target(const Call& call, const std::string& target, std::string_view failure);

}  // namespace system_commands
