#include "config/app_config.hpp"

namespace config {

AppConfig AppConfig::defaults() {
  AppConfig c;
  c.config_version = 3;
  c.injection_mode = "paste";
  c.audio_device = "system";
  c.language = "auto";
  c.hotkeys = hotkey_config::HotkeyConfig::defaults();
  c.text_normalization_enabled = false;
  c.text_normalization_rules = kDefaultNormalizationRules;
  c.remove_trailing_period = true;
  c.voice_input_organize_level = "light";
  c.silent_start = false;
  c.enable_logging = true;
  c.show_in_dock = true;
  c.save_transcription_to_clipboard = false;
  c.use_direct_input = false;
  c.mute_while_recording = false;
  c.theme = "system";
  c.enable_mouse_trigger = false;
  c.asr = AsrConfig::defaults();
  c.debug_mode = false;
  return c;
}

// Own keys are matched first, so `text_normalization_enabled` and
// `text_normalization_rules` never reach the legacy record that also names them.
const record::Record<AppConfig>& describe(record::Tag<AppConfig>) {
  using S = AppConfig;
  return record::described<S>("AppConfig", [](auto& r) {
    r.field("config_version", &S::config_version).or_default();
    r.field("injection_mode", &S::injection_mode).or_default();
    r.field("audio_device", &S::audio_device);
    r.field("language", &S::language);
    r.flatten(&S::hotkeys);
    r.field("ai", &S::ai);
    r.field("text_normalization_enabled", &S::text_normalization_enabled);
    r.field("text_normalization_rules", &S::text_normalization_rules);
    r.field("remove_trailing_period", &S::remove_trailing_period);
    r.field("voice_input_organize_level", &S::voice_input_organize_level);
    r.field("silent_start", &S::silent_start);
    r.field("enable_logging", &S::enable_logging);
    r.field("show_in_dock", &S::show_in_dock);
    r.field("preserve_clipboard", &S::preserve_clipboard).omit_if_absent();
    r.field("save_transcription_to_clipboard", &S::save_transcription_to_clipboard);
    r.field("use_direct_input", &S::use_direct_input);
    r.field("mute_while_recording", &S::mute_while_recording);
    r.field("theme", &S::theme);
    r.field("enable_mouse_trigger", &S::enable_mouse_trigger);
    r.field("mouse_trigger", &S::mouse_trigger);
    r.field("asr", &S::asr).or_default();
    r.field("test_plan", &S::test_plan);
    r.field("debug_mode", &S::debug_mode);
    r.field("chat", &S::chat).omit_if_absent();
    r.field("auth", &S::auth);
    r.field("ui", &S::ui).omit_if_absent();
    r.field("network", &S::network).omit_if_absent();
    r.field("account_service_url", &S::account_service_url).omit_if_absent();
    r.flatten_read_only(&S::legacy);
  });
}

}  // namespace config
