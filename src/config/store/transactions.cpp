#include "config/store/transactions.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "config/store/ai_migration.hpp"
#include "config/store/hotkey_migration.hpp"
#include "config/store/writer.hpp"
#include "rt/mutex.hpp"

namespace config {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = path.find('.');
    parts.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return parts;
}

// Paths the agent may change, "*" standing for one segment. Credentials,
// endpoints, the account, the proxies and total-recall enablement are absent
// on purpose: a model must not be able to redirect traffic or leak keys.
constexpr std::array kAgentEditablePaths = {
    "language", "injection_mode", "audio_device", "text_normalization_enabled", "text_normalization_rules",
    "remove_trailing_period", "voice_input_organize_level", "silent_start", "enable_logging", "show_in_dock",
    "save_transcription_to_clipboard", "use_direct_input", "mute_while_recording", "theme", "debug_mode",
    "enable_mouse_trigger", "esc_cancel_enabled", "unified_hotkey_mode", "unified_hotkey", "short_press_action",
    "long_press_action", "recording_hotkey", "freemode_hotkey", "asr.provider", "asr.local_enabled",
    "asr.local_parakeet_enabled", "asr.parakeet_model", "asr.*.enabled", "asr.*.model",
    "ai.correction.enabled", "ai.correction.provider", "ai.correction.use_function_call",
    "ai.correction.use_custom_prompt", "ai.correction.timeout_secs", "ai.correction.temperature",
    "ai.correction.max_output_tokens", "ai.correction.system_prompt", "ai.correction.system_prompt_text",
    "ai.correction.user_prompt", "ai.input_assistant.provider", "ai.input_assistant.model",
    "ai.input_assistant.reasoning_effort", "ai.input_assistant.service_tier", "ai.input_assistant.use_dictionary",
    "ai.input_assistant.use_memory", "ai.input_assistant.agent_mode_enabled", "ai.input_assistant.use_screenshot",
    "ai.chat.provider", "ai.chat.model", "ai.chat.reasoning_effort", "ai.chat.service_tier",
    "ai.providers.*.enabled", "ai.providers.*.model", "ai.providers.*.custom_models",
    "ai.personal_preference", "ai.personal_preference_enabled",
};

// The value at a dotted path; nullptr when a key on the way is missing.
const nlohmann::json* find_nested_field(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* at = &root;
  for (std::string_view part : split_path(path)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(part));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// An absent key and null both mean "not set".
bool same_setting(const nlohmann::json* a, const nlohmann::json* b) {
  bool a_unset = a == nullptr || a->is_null();
  bool b_unset = b == nullptr || b->is_null();
  if (a_unset || b_unset) return a_unset == b_unset;
  return *a == *b;
}

// The fields that decide which keyboard hotkey is in force.
bool keyboard_hotkey_changed(const hotkey_config::HotkeyConfig& a, const hotkey_config::HotkeyConfig& b) {
  return a.unified_hotkey_mode != b.unified_hotkey_mode || a.unified_hotkey != b.unified_hotkey ||
         a.recording_hotkey != b.recording_hotkey || a.freemode_hotkey != b.freemode_hotkey;
}

// An edit is checked for what it changes: a stored fault it does not touch
// (a hotkey pair an older release let through) does not block it, and
// nothing is quietly set back, so what it set is what is written.
Status check_agent_edit(const AppConfig& current, AppConfig& edited) {
  const auto& before = current.hotkeys;
  const auto& after = edited.hotkeys;
  if (keyboard_hotkey_changed(before, after)) {
    if (auto valid = hotkey_config::validate(after); !valid) {
      auto was = hotkey_config::validate(before);
      if (was || was.error() != valid.error()) return valid;
    }
    if (!hotkey_config::has_usable_keyboard_hotkey(after) && hotkey_config::has_usable_keyboard_hotkey(before)) {
      return fail(std::string(kNoKeyboardHotkeyLeft));
    }
  }
  if (edited.enable_mouse_trigger != current.enable_mouse_trigger || edited.mouse_trigger != current.mouse_trigger) {
    normalize_mouse_trigger(edited);
  }
  return {};
}

}  // namespace

bool is_agent_editable_config_path(std::string_view path) {
  auto parts = split_path(path);
  for (std::string_view pattern : kAgentEditablePaths) {
    auto want = split_path(pattern);
    if (want.size() != parts.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < want.size() && match; ++i) {
      match = !parts[i].empty() && (want[i] == "*" || want[i] == parts[i]);
    }
    // "asr.custom_providers" is a list, not a service section.
    if (match && parts.size() == 3 && parts[0] == "asr" && parts[1] == "custom_providers") match = false;
    if (match) return true;
  }
  return false;
}

Status set_nested_field(nlohmann::json& root, std::string_view path, nlohmann::json value) {
  auto parts = split_path(path);
  nlohmann::json* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->is_object()) {
      return fail(fmt::format("Cannot navigate to '{}': intermediate value is not an object", parts[i]));
    }
    std::string key(parts[i]);
    if (!at->contains(key)) (*at)[key] = nlohmann::json::object();
    at = &(*at)[key];
  }
  if (!at->is_object()) {
    return fail(fmt::format("Cannot set field '{}': parent is not an object", parts.back()));
  }
  (*at)[std::string(parts.back())] = std::move(value);
  return {};
}

void apply_mouse_trigger_switch(AppConfig& config, bool enabled,
                                const std::optional<mouse_trigger_config::MouseTriggerConfig>& stored) {
  config.enable_mouse_trigger = enabled;
  if (!enabled) {
    config.mouse_trigger.reset();
    return;
  }
  auto buttons = mouse_trigger_config::MouseTriggerConfig::defaults();
  if (stored && stored->recording_button) buttons.recording_button = stored->recording_button;
  if (stored && stored->freemode_button) buttons.freemode_button = stored->freemode_button;
  config.mouse_trigger = buttons;
}

bool mouse_trigger_enabled(const AppConfig& config) {
  if (config.enable_mouse_trigger) return *config.enable_mouse_trigger;
  return config.mouse_trigger && config.mouse_trigger->legacy_enabled.value_or(false);
}

void normalize_mouse_trigger(AppConfig& config) {
  const auto stored = config.mouse_trigger;
  apply_mouse_trigger_switch(config, mouse_trigger_enabled(config), stored);
}

Result<AppConfig> update_config_transaction(AppState& state, std::string_view source,
                                            const std::function<Status(AppConfig&)>& change) {
  rt::MutexLock transaction(state.file->transaction_lock());
  AppConfig old = state.config->get();
  AppConfig next = old;
  if (auto changed = change(next); !changed) return fail(changed.error());
  if (auto written = write_config_to_disk_with_audit(*state.file, source, old, next); !written) {
    return fail(written.error());
  }
  state.config->set(next);
  return next;
}

Result<AppConfig> update_config_transaction_for_login(AppState& state, std::string_view source,
                                                      AuthState auth_snapshot) {
  return update_config_transaction(state, source, [&](AppConfig& c) -> Status {
    c.auth = std::move(auth_snapshot);
    return {};
  });
}

Result<AppConfig> update_config_transaction_for_logout(AppState& state, std::string_view source) {
  return update_config_transaction(state, source, [](AppConfig& c) -> Status {
    c.auth.reset();
    if (c.ai && c.ai->memory_learning) {
      auto& learning = *c.ai->memory_learning;
      learning.total_recall_enabled = false;
      learning.application_status.reset();
      learning.application_form.reset();
      learning.application_submitted_at.reset();
      learning.application_reviewed_at.reset();
    }
    if (c.chat) {
      c.chat->application_status.reset();
      c.chat->application_form.reset();
      c.chat->application_submitted_at.reset();
      c.chat->application_reviewed_at.reset();
      c.chat->sidebar_visible = false;
    }
    return {};
  });
}

Result<AppConfig> update_config_transaction_for_mouse_trigger(
    AppState& state, std::string_view source, bool enabled,
    const std::optional<mouse_trigger_config::MouseTriggerConfig>& offered) {
  return update_config_transaction(state, source, [&](AppConfig& c) -> Status {
    // Switching on keeps the buttons already stored; the offered ones count
    // where none are.
    const auto stored = c.mouse_trigger ? c.mouse_trigger : offered;
    apply_mouse_trigger_switch(c, enabled, stored);
    return {};
  });
}

Result<AppConfig> update_config_transaction_for_audio(AppState& state, std::string_view source,
                                                      std::string device_name) {
  return update_config_transaction(state, source, [&](AppConfig& c) -> Status {
    c.audio_device = std::move(device_name);
    return {};
  });
}

Result<AppConfig> update_config_transaction_for_device_revert(AppState& state, std::string_view source) {
  return update_config_transaction(state, source, [](AppConfig& c) -> Status {
    c.audio_device = "system";
    return {};
  });
}

Result<bool> update_config_transaction_for_topology_revert(AppState& state, std::string_view source,
                                                           const std::string& vanished) {
  bool still_chosen = true;
  auto written = update_config_transaction(state, source, [&](AppConfig& c) -> Status {
    if (c.audio_device != vanished) {
      still_chosen = false;
      return fail("the audio device was chosen again");  // writes nothing
    }
    logging::info("[TopologyWatcher] Fixed device '{}' disconnected, reverting to auto", vanished);
    c.audio_device = "system";
    return {};
  });
  if (!still_chosen) return false;
  if (!written) return fail(written.error());
  return true;
}

Result<AppConfig> update_config_transaction_for_agent_edit(AppState& state, std::string_view source,
                                                           std::string_view path, const nlohmann::json& value) {
  if (!is_agent_editable_config_path(path)) {
    return fail(fmt::format("Config path '{}' cannot be edited by the agent", path));
  }
  return update_config_transaction(state, source, [&](AppConfig& c) -> Status {
    nlohmann::json tree = record::to_value(c);
    if (auto set = set_nested_field(tree, path, value); !set) return set;
    auto edited = record::from_value<AppConfig>(tree);
    if (!edited) return fail(fmt::format("Config deserialization error: {}", edited.error()));
    // The flat correction settings are never written, so the value form
    // lacks them: rebuild the mirror of the edited nested record.
    edited->legacy = flat_correction_from(edited->ai);

    // What the edit set, as the record holds it; a key the record does not
    // have (an unknown service section) is dropped by the reader.
    nlohmann::json intended = record::to_value(*edited);
    auto dot = path.rfind('.');
    const nlohmann::json* parent =
        dot == std::string_view::npos ? &intended : find_nested_field(intended, path.substr(0, dot));
    const nlohmann::json* set = find_nested_field(intended, path);
    if (parent == nullptr || !parent->is_object() || (set == nullptr && !value.is_null())) {
      return fail(fmt::format("Config path '{}' names no setting", path));
    }

    if (auto checked = check_agent_edit(c, *edited); !checked) return checked;
    nlohmann::json written = record::to_value(*edited);
    if (const nlohmann::json* stored = find_nested_field(written, path); !same_setting(set, stored)) {
      return fail(fmt::format("Config edit of '{}' was not applied: it would be stored as {}", path,
                              stored == nullptr ? "null" : stored->dump()));
    }
    c = std::move(*edited);
    return {};
  });
}

}  // namespace config
