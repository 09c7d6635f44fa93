#pragma once
// Bodies of the screen-capture commands: the capture permission (X11 asks
// none; a desktop without X11 has no capture at all) and the installed-app
// catalogue with its icons, whose bridge work runs on the blocking pool.
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace capture_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kCatalogJoinFailed = "Failed to join app catalog task: {}";
inline constexpr std::string_view kIconJoinFailed = "Failed to join app icon task: {}";

Result<Answer> check_screen_recording_permission(Call& call);
Result<Answer> request_screen_recording_permission(Call& call);
Result<Answer> trigger_screenshot_permission_request(Call& call);
Result<Answer> list_total_recall_installed_apps(Call& call);
Result<Answer> get_total_recall_app_icon_data_url(Call& call);
Result<Answer> get_total_recall_app_icon_data_url_from_sources(Call& call);

}  // namespace capture_commands
