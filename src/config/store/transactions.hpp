#pragma once
// Small read-modify-writes of the configuration after start-up. Each runs
// under the file's transaction lock, starts from the configuration in force,
// writes the whole new configuration through the audited writer and replaces
// the configuration in force only after the write succeeded.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"

namespace config {

// The common frame: `change` edits a copy of the configuration in force; an
// error from it, or from the write, changes nothing.
Result<AppConfig> update_config_transaction(AppState& state, std::string_view source,
                                            const std::function<Status(AppConfig&)>& change);

Result<AppConfig> update_config_transaction_for_login(AppState& state, std::string_view source,
                                                      AuthState auth_snapshot);
Result<AppConfig> update_config_transaction_for_logout(AppState& state, std::string_view source);
// On keeps the stored buttons, or takes `offered` where none are stored.
Result<AppConfig> update_config_transaction_for_mouse_trigger(
    AppState& state, std::string_view source, bool enabled,
    const std::optional<mouse_trigger_config::MouseTriggerConfig>& offered = std::nullopt);
Result<AppConfig> update_config_transaction_for_audio(AppState& state, std::string_view source,
                                                      std::string device_name);
Result<AppConfig> update_config_transaction_for_device_revert(AppState& state, std::string_view source);
// Sets `audio_device` to "system" only while it is still exactly `vanished`:
// true. False, with nothing written, when the user chose another device
// meanwhile.
Result<bool> update_config_transaction_for_topology_revert(AppState& state, std::string_view source,
                                                                const std::string& vanished);
// Only the paths of is_agent_editable_config_path() are accepted. The edit
// succeeds only when what it set is what is written: a value the record
// drops, a hotkey change that fails validation or leaves no keyboard hotkey,
// or a value a rule would change fails with a text that says why. Settings it
// does not change are not checked again.
Result<AppConfig> update_config_transaction_for_agent_edit(AppState& state, std::string_view source,
                                                           std::string_view path, const nlohmann::json& value);

// Whether the agent may set the value at this dotted path.
bool is_agent_editable_config_path(std::string_view path);

// Sets the value at a dotted path, creating missing intermediate objects.
Status set_nested_field(nlohmann::json& root, std::string_view path, nlohmann::json value);

// The forms the mouse-trigger switch takes: on keeps the buttons the user
// set in `stored` (the middle one for a press that names none), off gives
// no record.
void apply_mouse_trigger_switch(AppConfig& config, bool enabled,
                                const std::optional<mouse_trigger_config::MouseTriggerConfig>& stored);
// `enable_mouse_trigger` when set, else the older record's own switch.
bool mouse_trigger_enabled(const AppConfig& config);
// Brings the two mouse-trigger keys to the switch's form for mouse_trigger_enabled().
void normalize_mouse_trigger(AppConfig& config);

// Why an agent edit of the keyboard hotkeys is refused when it would leave none.
inline constexpr std::string_view kNoKeyboardHotkeyLeft =
    "No keyboard hotkey would be left: the two-hotkey layout needs recording_hotkey or freemode_hotkey, "
    "the unified layout needs unified_hotkey";

}  // namespace config
