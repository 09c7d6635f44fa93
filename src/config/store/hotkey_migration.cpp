#include "config/store/hotkey_migration.hpp"

#include <optional>

#include "base/logging.hpp"

namespace config::hotkey_config {

namespace {

using hotkey::HotkeyCombo;

bool non_empty(const std::optional<HotkeyCombo>& c) { return c && !c->keys.empty(); }

std::optional<HotkeyCombo> derive(const std::optional<HotkeyCombo>& combo, const std::optional<std::string>& macos_key,
                                  const char* which) {
  if (non_empty(combo)) return combo;
  if (macos_key) {
    logging::info("[Config Migration] Migrating macOS {} key: {}", which, *macos_key);
    return HotkeyCombo::from_legacy_macos(*macos_key);
  }
  return std::nullopt;
}

std::optional<HotkeyCombo> recording_combination(const HotkeyConfig& r) {
  return derive(r.recording_hotkey, r.macos_recording_key, "recording");
}
std::optional<HotkeyCombo> toggle_combination(const HotkeyConfig& r) {
  return derive(r.freemode_hotkey, r.macos_freemode_key, "freemode");
}

HotkeyCombo right_command() { return HotkeyCombo{{hotkey::KeySpec::RCmd}, true}; }

void fill_actions(HotkeyConfig& out, UnifiedHotkeyMode mode) {
  if (!out.short_press_action) {
    out.short_press_action = default_short_press_action(mode);
    logging::info("[Config Migration v4->v5] Migrating short_press_action from unified_hotkey_mode: {}",
                  record::name_of(*out.short_press_action));
  }
  if (!out.long_press_action) {
    out.long_press_action = default_long_press_action(mode);
    logging::info("[Config Migration v4->v5] Migrating long_press_action from unified_hotkey_mode: {}",
                  record::name_of(*out.long_press_action));
  }
}

std::optional<std::string> canonical_windows_key(const std::string& key) {
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ralt" || lower == "rightalt" || lower == "right_alt") return "RightAlt";
  if (lower == "caps" || lower == "capslock" || lower == "caps_lock") return "CapsLock";
  if (lower == "ctrlwin" || lower == "ctrl+win" || lower == "win+ctrl") return "CtrlWin";
  return std::nullopt;
}

void resolve_conflicts(HotkeyConfig& out) {
  bool corrected = false;
  if (out.macos_recording_key && out.macos_freemode_key && *out.macos_recording_key == *out.macos_freemode_key) {
    logging::warn("[Hotkey Conflict] macOS recording and freemode keys conflict: both set to '{}'",
                  *out.macos_recording_key);
    std::string replacement;
    if (*out.macos_recording_key == "Option") {
      logging::info("[Hotkey Conflict] Special case: current key is Option, returning Fn");
      replacement = "Fn";
    } else {
      replacement = "Option";
      logging::info("[Hotkey Conflict] Found alternative macOS key: {}", replacement);
    }
    out.macos_freemode_key = replacement;
    logging::info("[Hotkey Conflict] Auto-corrected macOS freemode key to: {}", replacement);
    corrected = true;
  }
  if (out.windows_recording_key && out.windows_freemode_key &&
      *out.windows_recording_key == *out.windows_freemode_key) {
    logging::warn("[Hotkey Conflict] Windows recording and freemode keys conflict: both set to '{}'",
                  *out.windows_recording_key);
    std::string replacement = *out.windows_recording_key == "RightAlt" ? "CapsLock" : "RightAlt";
    logging::info("[Hotkey Conflict] Found alternative Windows key: {}", replacement);
    out.windows_freemode_key = replacement;
    logging::info("[Hotkey Conflict] Auto-corrected Windows freemode key to: {}", replacement);
    corrected = true;
  }
  if (corrected) logging::info("[Hotkey Conflict] Startup conflict detection completed, conflicts auto-corrected");
}

bool single_hotkey_layout(const HotkeyConfig& r, const std::optional<HotkeyCombo>& recording,
                          const std::optional<HotkeyCombo>& toggle) {
  return !r.unified_hotkey_mode && !recording && (toggle.has_value() || non_empty(r.unified_hotkey));
}

}  // namespace

bool is_single_hotkey_layout(const HotkeyConfig& r) {
  if (r.unified_hotkey_mode) return false;
  // Both are derived (and their migration lines logged) whatever the first gives.
  auto recording = recording_combination(r);
  auto toggle = toggle_combination(r);
  return single_hotkey_layout(r, recording, toggle);
}

HotkeyConfig merge_with_defaults(const HotkeyConfig& stored) {
  HotkeyConfig out = HotkeyConfig::defaults();
  auto recording = recording_combination(stored);
  auto toggle = toggle_combination(stored);
  bool legacy_user = !stored.unified_hotkey_mode && (non_empty(recording) || non_empty(toggle));
  HotkeyCombo candidate = stored.unified_hotkey ? *stored.unified_hotkey : toggle ? *toggle : right_command();
  // The combinations derived above: deriving them again would log each
  // migration line a second time.
  bool single = single_hotkey_layout(stored, recording, toggle);

  out.short_press_action = stored.short_press_action;
  out.long_press_action = stored.long_press_action;
  if (single) {
    logging::debug("[Config Migration] Intl single hotkey detected, normalizing to unified mode");
    out.unified_hotkey_mode = UnifiedHotkeyMode::ShortPressRecord;
    out.unified_hotkey = candidate;
    fill_actions(out, *out.unified_hotkey_mode);
  } else if (legacy_user) {
    logging::debug("[Config Migration] Legacy user detected (has old hotkey config), keeping unified_hotkey_mode = None");
    out.unified_hotkey_mode.reset();
    out.unified_hotkey = candidate;
  } else {
    logging::debug("[Config Migration] New user or upgraded user, applying unified mode defaults");
    out.unified_hotkey_mode = stored.unified_hotkey_mode.value_or(UnifiedHotkeyMode::ShortPressRecord);
    out.unified_hotkey = stored.unified_hotkey ? *stored.unified_hotkey : right_command();
    fill_actions(out, *out.unified_hotkey_mode);
  }

  out.hotkey = stored.hotkey;
  out.esc_cancel_enabled = stored.esc_cancel_enabled;
  out.recording_hotkey = recording;
  out.freemode_hotkey = toggle;
  out.macos_recording_key = stored.macos_recording_key;
  out.windows_recording_key = stored.windows_recording_key;
  out.macos_freemode_key = stored.macos_freemode_key;
  out.windows_freemode_key = stored.windows_freemode_key;
  if (out.windows_recording_key) {
    if (auto canonical = canonical_windows_key(*out.windows_recording_key)) out.windows_recording_key = canonical;
  }
  if (!out.unified_hotkey_mode) resolve_conflicts(out);
  return out;
}

void preserve_keyboard_hotkey_from(HotkeyConfig& target, const HotkeyConfig& source) {
  target.recording_hotkey = source.recording_hotkey;
  target.freemode_hotkey = source.freemode_hotkey;
  target.macos_recording_key = source.macos_recording_key;
  target.windows_recording_key = source.windows_recording_key;
  target.macos_freemode_key = source.macos_freemode_key;
  target.windows_freemode_key = source.windows_freemode_key;
  target.unified_hotkey_mode = source.unified_hotkey_mode;
  target.unified_hotkey = source.unified_hotkey;
  target.short_press_action = source.short_press_action;
  target.long_press_action = source.long_press_action;
}

bool has_usable_keyboard_hotkey(const HotkeyConfig& r) {
  if (r.unified_hotkey_mode) return non_empty(r.unified_hotkey);
  return non_empty(r.recording_hotkey) || non_empty(r.freemode_hotkey);
}

void repair_missing_keyboard_hotkey_from_defaults(HotkeyConfig& r) {
  if (has_usable_keyboard_hotkey(r)) return;
  HotkeyConfig d = HotkeyConfig::defaults();
  r.recording_hotkey = d.recording_hotkey;
  r.freemode_hotkey = d.freemode_hotkey;
  r.macos_recording_key = d.macos_recording_key;
  r.windows_recording_key = d.windows_recording_key;
  r.macos_freemode_key = d.macos_freemode_key;
  r.windows_freemode_key = d.windows_freemode_key;
  r.unified_hotkey_mode = d.unified_hotkey_mode;
  r.unified_hotkey = d.unified_hotkey;
  if (!r.short_press_action) r.short_press_action = d.short_press_action;
  if (!r.long_press_action) r.long_press_action = d.long_press_action;
}

Status validate(const HotkeyConfig& r) {
  if (!r.unified_hotkey_mode) {
    if (r.recording_hotkey) {
      if (auto v = r.recording_hotkey->validate(); !v) return v;
    }
    if (r.freemode_hotkey) {
      if (auto v = r.freemode_hotkey->validate(); !v) return v;
    }
    if (r.recording_hotkey && r.freemode_hotkey && r.recording_hotkey->keys == r.freemode_hotkey->keys) {
      return fail("按着说快捷键和自由说快捷键不能相同");
    }
    return {};
  }
  if (!r.unified_hotkey) return fail("统一快捷键未设置");
  return r.unified_hotkey->validate();
}

}  // namespace config::hotkey_config
