#include "config/store/commands.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/ai_migration.hpp"
#include "config/store/startup_load.hpp"
#include "config/store/hotkey_migration.hpp"
#include "config/store/migration.hpp"
#include "config/store/read_state.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "rt/mutex.hpp"

using localized::format_localized;

namespace config {

namespace {

// Presence, proxy_mode and proxy_url decide whether the proxy changed.
bool network_differs(const AppConfig& a, const AppConfig& b) {
  if (a.network.has_value() != b.network.has_value()) return true;
  return a.network && (a.network->proxy_mode != b.network->proxy_mode || a.network->proxy_url != b.network->proxy_url);
}

const ai_correction::MemoryLearningSettings* learning_of(const AppConfig& c) {
  return c.ai && c.ai->memory_learning ? &*c.ai->memory_learning : nullptr;
}

bool keyboard_hotkeys_differ(const hotkey_config::HotkeyConfig& a, const hotkey_config::HotkeyConfig& b) {
  return a.macos_recording_key != b.macos_recording_key || a.macos_freemode_key != b.macos_freemode_key ||
         a.recording_hotkey != b.recording_hotkey || a.freemode_hotkey != b.freemode_hotkey ||
         a.unified_hotkey_mode != b.unified_hotkey_mode || a.unified_hotkey != b.unified_hotkey ||
         a.short_press_action != b.short_press_action || a.long_press_action != b.long_press_action;
}

std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::string debug_text(const std::optional<hotkey::HotkeyCombo>& v) {
  if (!v) return "None";
  std::string keys;
  for (auto k : v->keys) keys += (keys.empty() ? "" : ", ") + hotkey::key_name(k);
  return fmt::format("Some(HotkeyCombo {{ keys: [{}], block_keys: {} }})", keys, v->block_keys);
}

Status restart_keyboard_monitor(AppState& state, MonitorSideEffects* monitors, const AppConfig& saved) {
  if (monitors == nullptr) return {};
  if (monitors->is_hotkey_recording_mode()) {
    logging::info("[Config] Hotkey changed but in recording mode, skipping monitor restart");
    return {};
  }
  if (auto restarted = monitors->restart_keyboard_monitor(state); !restarted) {
    return fail(fmt::format("Failed to start keyboard monitor: {}", restarted.error()));
  }
  const auto& h = saved.hotkeys;
  logging::info(
      "[Config] Keyboard monitor restarted with new hotkeys: legacy recording={}, freemode={}, custom recording={}, "
      "freemode={}",
      debug_text(h.macos_recording_key), debug_text(h.macos_freemode_key), debug_text(h.recording_hotkey),
      debug_text(h.freemode_hotkey));
  return {};
}

}  // namespace

DesiredMouseMonitorState desired_mouse_monitor_state(const AppConfig& config) {
  mouse_trigger_config::MouseMonitorInputs in;
  in.enable_mouse_trigger = config.enable_mouse_trigger;
  in.mouse_trigger = config.mouse_trigger;
  in.ai_present = config.ai.has_value();
  if (const auto* learning = learning_of(config)) {
    in.memory_learning_present = true;
    in.total_recall_enabled = learning->total_recall_enabled.value_or(false);
    in.recall_homepage_visible = learning->recall_homepage_visible;
    in.application_status = learning->application_status;
  }
  in.signed_in = config.auth && config.auth->user;
  return mouse_trigger_config::desired_mouse_monitor_state(in);
}

bool same_mouse_monitor_state(const DesiredMouseMonitorState& a, const DesiredMouseMonitorState& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->mode == b->mode && a->settings == b->settings);
}

namespace {

// The checks and repairs a configuration from the front end passes before it
// is written: hotkeys kept or repaired and validated, version 3, the account
// and the total-recall application kept from `current`, total recall off
// without approval, the mouse trigger normalised, a changed proxy validated.
Status prepare_incoming_config(const AppConfig& current, AppConfig& incoming, std::string_view source,
                               ConfigSideEffects& effects) {
  auto& in = incoming.hotkeys;
  const auto& cur = current.hotkeys;
  // A copy without the unified mode is stale, unless the user just picked
  // the two-key layout on the hotkeys page: that choice stands.
  const bool layout_chosen = source == kSourceHotkeyLayoutChoice;
  if (cur.unified_hotkey_mode && !in.unified_hotkey_mode && !layout_chosen) {
    logging::warn("[Config] Ignoring stale hotkey snapshot that would revert unified hotkey onboarding");
    hotkey_config::preserve_keyboard_hotkey_from(in, cur);
  } else if (hotkey_config::has_usable_keyboard_hotkey(in)) {
    // The incoming hotkeys stand.
  } else if (hotkey_config::has_usable_keyboard_hotkey(cur)) {
    logging::warn("[Config] Incoming config has no usable hotkey; preserving current hotkey config");
    hotkey_config::preserve_keyboard_hotkey_from(in, cur);
  } else {
    logging::warn("[Config] Incoming and current config have no usable hotkey; restoring platform default");
    hotkey_config::repair_missing_keyboard_hotkey_from_defaults(in);
  }
  if (auto valid = hotkey_config::validate(in); !valid) return valid;
  incoming.config_version = kCurrentConfigVersion;

  // The account and the total-recall application change only through the
  // sign-in and account flows; a stale front-end copy must not undo them.
  incoming.auth = current.auth;
  if (incoming.ai && incoming.ai->memory_learning) {
    auto& learning = *incoming.ai->memory_learning;
    const auto* kept = learning_of(current);
    learning.application_status = kept != nullptr ? kept->application_status : std::nullopt;
    if (learning.total_recall_enabled == true &&
        !(incoming.auth && learning.application_status == "approved")) {
      learning.total_recall_enabled = false;
    }
  }

  normalize_mouse_trigger(incoming);

  if (network_differs(current, incoming)) {
    if (auto valid = effects.validate_proxy_settings(incoming); !valid) {
      return fail(format_localized("网络代理配置无效: {}", "Network proxy configuration is invalid: {}", valid.error()));
    }
  }
  return {};
}

}  // namespace

Result<AppConfig> get_config(AppState& state) {
  rt::MutexLock transaction(state.file->transaction_lock());
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  auto text = fs_util::read_text_file_judged(*dir / "config.json", json_input::kConfigFile.max_bytes);
  if (text && !*text) {
    state.file->log_missing("get_config", "return_memory_defaults");
    AppConfig merged = merge_with_defaults(state.config->get());
    state.config->set(merged);
    return merged;
  }
  // The pages show this text: the edition's words and the place, never the
  // parser's message, which may quote a stored secret.
  if (!text) {
    logging::warn("[Config] {}", text.error().message);
    std::string told = startup::read_refusal_text(text.error());
    state.file->log_parse_failed("get_config", "read_failed", told);
    return fail(std::move(told));
  }
  auto parsed = record::from_text<AppConfig>(**text);
  if (!parsed) {
    const auto reason = startup::parse_failure_reason(**text);
    std::string told = startup::refusal_text(reason, startup::parse_failure_place(parsed.error()));
    state.file->log_parse_failed("get_config", reason, told);
    return fail(std::move(told));
  }
  AppConfig merged = merge_with_defaults(std::move(*parsed));
  state.file->mark_read_ok("get_config");
  state.config->set(merged);
  return merged;
}

Result<std::pair<AppConfig, AppConfig>> commit_frontend_config(AppState& state, AppConfig incoming,
                                                               std::string_view source,
                                                               ConfigSideEffects& effects) {
  rt::MutexLock transaction(state.file->transaction_lock());
  AppConfig current = state.config->get();
  // The flat correction settings are never sent by the front end; they
  // mirror the nested record, so a key cleared there cannot come back
  // through the flat fallback of the accessors.
  incoming.legacy = flat_correction_from(incoming.ai);
  if (auto prepared = prepare_incoming_config(current, incoming, source, effects); !prepared) {
    return fail(prepared.error());
  }
  if (auto written = write_config_to_disk_with_audit(*state.file, source, current, incoming); !written) {
    return fail(written.error());
  }
  state.config->set(incoming);
  return std::make_pair(std::move(current), std::move(incoming));
}

Status save_config(AppState& state, const nlohmann::json& config, const std::optional<std::string>& source,
                   ConfigSideEffects& effects) {
  auto incoming = record::from_value<AppConfig>(config);
  if (!incoming) return fail(fmt::format("invalid args `config` for command `save_config`: {}", incoming.error()));
  return save_config(state, std::move(*incoming), source, effects);
}

Status save_config(AppState& state, AppConfig incoming, const std::optional<std::string>& source,
                   ConfigSideEffects& effects) {
  auto committed = commit_frontend_config(state, std::move(incoming), source ? *source : kSourceFrontendSave,
                                          effects);
  if (!committed) return fail(committed.error());
  const auto& [before, saved] = *committed;

  // The configuration stays saved whatever fails below. A step that fails
  // ends the save there: the monitors are not brought in line with settings
  // whose earlier step could not be applied.
  if (network_differs(before, saved)) {
    if (auto applied = effects.apply_proxy_settings(saved); !applied) {
      return fail(format_localized("网络代理配置应用失败: {}", "Failed to apply network proxy settings: {}",
                                   applied.error()));
    }
  }
  if (keyboard_hotkeys_differ(before.hotkeys, saved.hotkeys)) {
    if (auto restarted = restart_keyboard_monitor(state, effects.monitors(), saved); !restarted) return restarted;
  }
  auto desired_before = desired_mouse_monitor_state(before);
  auto desired_after = desired_mouse_monitor_state(saved);
  MonitorSideEffects* monitors = effects.monitors();
  if (!same_mouse_monitor_state(desired_before, desired_after) && monitors != nullptr) {
    if (auto applied = monitors->apply_desired_mouse_monitor_state(state, desired_after); !applied) {
      return fail(applied.error());
    }
  }
  return {};
}

}  // namespace config
