#pragma once
// The whole content of config.json: the top-level settings, the hotkey keys
// flattened beside them, and the legacy flat correction keys of files before
// schema version 3 (read, never written).
#include <cstdint>
#include <optional>
#include <string>

#include "config/ai_correction.hpp"
#include "config/asr_config.hpp"
#include "config/companion_records.hpp"
#include "config/hotkey_config.hpp"
#include "config/json_node.hpp"
#include "config/legacy_correction.hpp"
#include "config/membership.hpp"
#include "config/mouse_trigger_config.hpp"
#include "config/network_config.hpp"
#include "config/record.hpp"

namespace config {

// The two default rule lines: "(um|uh|ah)[,.]? => " and "[.]$ =>".
inline constexpr const char* kDefaultNormalizationRules = "(um|uh|ah)[,.]? => \n[.]$ =>";

// In-class initialisers are what a missing key reads as; defaults() is a new
// configuration.
struct AppConfig {
  std::uint32_t config_version = 0;
  std::string injection_mode = "paste";
  std::optional<std::string> audio_device;
  std::optional<std::string> language;
  hotkey_config::HotkeyConfig hotkeys;  // flattened
  std::optional<ai_correction::AiConfig> ai;
  std::optional<bool> text_normalization_enabled;
  std::optional<std::string> text_normalization_rules;
  std::optional<bool> remove_trailing_period;
  std::optional<std::string> voice_input_organize_level;
  std::optional<bool> silent_start;
  std::optional<bool> enable_logging;
  std::optional<bool> show_in_dock;
  std::optional<bool> preserve_clipboard;  // older form of the clipboard choice
  std::optional<bool> save_transcription_to_clipboard;
  std::optional<bool> use_direct_input;
  std::optional<bool> mute_while_recording;
  std::optional<std::string> theme;
  std::optional<bool> enable_mouse_trigger;
  std::optional<mouse_trigger_config::MouseTriggerConfig> mouse_trigger;
  AsrConfig asr;
  std::optional<bool> test_plan;
  std::optional<bool> debug_mode;
  std::optional<ChatSettings> chat;
  std::optional<AuthState> auth;
  std::optional<UiState> ui;
  std::optional<NetworkSettings> network;
  // The account service's base address in place of the build's, without a
  // trailing slash; absent or blank keeps the build's.
  std::optional<std::string> account_service_url;
  ai_correction::AiCorrectionConfig legacy;  // flattened, read only

  bool operator==(const AppConfig&) const = default;

  // A new configuration. `ai` stays absent here: its default holds the
  // provider presets, which the configuration store owns; the legacy record
  // is empty.
  static AppConfig defaults();
};

const record::Record<AppConfig>& describe(record::Tag<AppConfig>);

}  // namespace config
