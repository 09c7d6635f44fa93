#pragma once
// The one way config.json is written: atomically, never over a file that the
// system failed to read, and with an audit line naming what changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/store/read_state.hpp"

namespace config {

// Source tags of the writers.
inline constexpr const char* kSourceStartupDefaultCreate = "startup.default_create";
inline constexpr const char* kSourceStartupMigration = "startup.migration";
inline constexpr const char* kSourceFrontendSave = "frontend.save_config";
// The hotkeys page's save of the layout the user picked (one key or two).
inline constexpr const char* kSourceHotkeyLayoutChoice = "settings.hotkeys.layout";
inline constexpr const char* kSourceMouseTrigger = "mouse_trigger.update";
inline constexpr const char* kSourceAudioDeviceSelect = "audio.device_select";
inline constexpr const char* kSourceAudioDeviceAutoRevert = "audio.device_auto_revert";
inline constexpr const char* kSourceAudioTopologyAutoRevert = "audio.topology_auto_revert";
inline constexpr const char* kSourceAuthLogin = "auth.login_backend";
inline constexpr const char* kSourceAuthLogout = "auth.logout_backend";
inline constexpr const char* kSourceAgentEdit = "agent.edit_config";
inline constexpr const char* kSourceStartupRepairProxy = "startup.repair_proxy";

// Temporary file beside config.json, fully synced, renamed over it, then the
// directory synced. config.json is untouched on any failure.
Status write_config_to_disk(const AppConfig& config);

// Refuses while the file's read state is Invalid; otherwise writes and logs
// the audit line. `previous` is what the caller replaced (absent when
// creating the file). The caller holds the file's transaction lock.
Status write_config_to_disk_with_audit(ConfigFile& file, std::string_view source,
                                       const std::optional<AppConfig>& previous, const AppConfig& config);

// Paths whose previous entry had content and whose new one has none, in path order.
std::vector<std::string> collect_changed_fields(const CredentialFields& previous, const CredentialFields& next);

}  // namespace config
