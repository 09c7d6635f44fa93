#pragma once
// Small read-modify-writes of the configuration after start-up. Each runs
// under CONFIG_TRANSACTION_LOCK, starts from the configuration in force,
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

// Serialises every read-modify-write of config.json in the process. Lock
// order: this lock, then the state's configuration lock (never held across
// a disk write).
inline std::mutex CONFIG_TRANSACTION_LOCK;

// The common frame: `change` edits a copy of the configuration in force; an
// error from it, or from the write, changes nothing.
Result<AppConfig> update_config_transaction(AppState& state, std::string_view source,
                                            const std::function<Status(AppConfig&)>& change);

Result<AppConfig> update_config_transaction_for_login(AppState& state, std::string_view source,
                                                      AuthState auth_snapshot);
Result<AppConfig> update_config_transaction_for_logout(AppState& state, std::string_view source);
Result<AppConfig> update_config_transaction_for_mouse_trigger(AppState& state, std::string_view source,
                                                              bool enabled);
Result<AppConfig> update_config_transaction_for_audio(AppState& state, std::string_view source,
                                                      std::string device_name);
Result<AppConfig> update_config_transaction_for_device_revert(AppState& state, std::string_view source);
// Only the paths of agent_editable_config_paths() are accepted; the edited
// configuration must pass the same checks as a save from the front end.
Result<AppConfig> update_config_transaction_for_agent_edit(AppState& state, std::string_view source,
                                                           std::string_view path, const nlohmann::json& value);

// Whether the agent may set the value at this dotted path.
bool is_agent_editable_config_path(std::string_view path);

// Sets the value at a dotted path, creating missing intermediate objects.
Status set_nested_field(nlohmann::json& root, std::string_view path, nlohmann::json value);

// The forms the mouse-trigger switch takes: on gives both presses on the
// middle button, off gives no record.
void apply_mouse_trigger_switch(AppConfig& config, bool enabled);

}  // namespace config
