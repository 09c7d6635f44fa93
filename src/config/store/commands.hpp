#pragma once
// The bodies of the front end's "get_config" and "save_config" commands.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/mouse_trigger_config.hpp"
#include "config/store/app_state.hpp"

namespace config {

// What the mouse event monitor has to do for a configuration (none: no monitor).
using DesiredMouseMonitorState = std::optional<mouse_trigger_config::MouseMonitorDesiredState>;
DesiredMouseMonitorState desired_mouse_monitor_state(const AppConfig& config);
bool same_mouse_monitor_state(const DesiredMouseMonitorState& a, const DesiredMouseMonitorState& b);

// The keyboard and mouse monitors as a save brings them in line with the
// saved settings.
class MonitorSideEffects {
 public:
  virtual ~MonitorSideEffects() = default;
  // True while the keyboard monitor captures a new hotkey for the settings page.
  virtual bool is_hotkey_recording_mode() = 0;
  // Stops the running keyboard monitor and starts a new one with the
  // application's trigger host and the hotkeys of the configuration in force;
  // when the new one cannot start (the error says why), neither runs.
  virtual Status restart_keyboard_monitor(AppState& state) = 0;
  virtual Status apply_desired_mouse_monitor_state(AppState& state, const DesiredMouseMonitorState& desired) = 0;
};

// The running subsystems a save brings in line with the saved settings; the
// application implements it.
class ConfigSideEffects {
 public:
  virtual ~ConfigSideEffects() = default;
  // Checks / applies the proxy of the configuration's `network` settings.
  virtual Status validate_proxy_settings(const AppConfig& config) = 0;
  virtual Status apply_proxy_settings(const AppConfig& config) = 0;
  // None while the program has no global input.
  virtual MonitorSideEffects* monitors() = 0;
};

// A save that leaves the proxy alone (neither checked nor applied) and
// brings in line only the monitors it is given, if any.
class NoProxyEffects final : public ConfigSideEffects {
 public:
  explicit NoProxyEffects(MonitorSideEffects* monitors = nullptr) : monitors_(monitors) {}
  Status validate_proxy_settings(const AppConfig&) override { return {}; }
  Status apply_proxy_settings(const AppConfig&) override { return {}; }
  MonitorSideEffects* monitors() override { return monitors_; }

 private:
  MonitorSideEffects* monitors_;
};

// Reads config.json afresh under the transaction lock, merges it and makes it
// the configuration in force. A missing file answers the configuration in
// force, merged; a file that cannot be read or parsed is an error, never
// answered with defaults.
Result<AppConfig> get_config(AppState& state);

// Stores a configuration sent by the front end: returns (before, saved).
Result<std::pair<AppConfig, AppConfig>> commit_frontend_config(AppState& state, AppConfig incoming,
                                                               std::string_view source,
                                                               ConfigSideEffects& effects);

// The "save_config" body: `config` is the front end's JSON, `source` its tag.
Status save_config(AppState& state, const nlohmann::json& config, const std::optional<std::string>& source,
                   ConfigSideEffects& effects);
// The same with the configuration already read.
Status save_config(AppState& state, AppConfig config, const std::optional<std::string>& source,
                   ConfigSideEffects& effects);

}  // namespace config
