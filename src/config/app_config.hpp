#pragma once
// The whole content of config.json: the top-level settings, the hotkey keys
// flattened beside them, and the legacy flat correction keys of files before
// schema version 3 (read, never written).
#include <cstdint>
#include <optional>
#include <string>

#include "config/asr_config.hpp"
#include "config/companion_records.hpp"
#include "config/hotkey_config.hpp"
#include "config/json_node.hpp"
#include "config/legacy_correction.hpp"
#include "config/mouse_trigger_config.hpp"
#include "config/record.hpp"

namespace config {

// A nested record kept as the JSON it was read from (object or array form),
// so that a file round-trips before the record's own description exists.
template <class Traits>
struct PreservedRecord {
  json::Node value;
  bool operator==(const PreservedRecord&) const = default;
};

// Stand-ins for the assistant, account and network records; each is replaced
// by its record type in AppConfig below.
struct AiConfigPreserved {
  static constexpr const char* kName = "AiConfig";
};
struct ChatSettingsPreserved {
  static constexpr const char* kName = "ChatSettings";
};
struct AuthStatePreserved {
  static constexpr const char* kName = "AuthState";
};
struct NetworkSettingsPreserved {
  static constexpr const char* kName = "NetworkSettings";
};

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
  std::optional<PreservedRecord<AiConfigPreserved>> ai;  // to be replaced by AiConfig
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
  std::optional<PreservedRecord<ChatSettingsPreserved>> chat;  // to be replaced by ChatSettings
  std::optional<PreservedRecord<AuthStatePreserved>> auth;     // to be replaced by AuthState
  std::optional<UiState> ui;
  std::optional<PreservedRecord<NetworkSettingsPreserved>> network;  // to be replaced by NetworkSettings
  ai_correction::AiCorrectionConfig legacy;  // flattened, read only

  bool operator==(const AppConfig&) const = default;

  // A new configuration. `ai` stays absent until the assistant records
  // provide their default; the legacy record is empty.
  static AppConfig defaults();
};

const record::Record<AppConfig>& describe(record::Tag<AppConfig>);

}  // namespace config

namespace config::record {

template <class Traits>
struct Codec<PreservedRecord<Traits>> {
  static ReadStatus read(const json::Node& n, const Reader& r, PreservedRecord<Traits>& out) {
    if (n.kind != json::Kind::Object && n.kind != json::Kind::Array) {
      return r.invalid_type(n, std::string("struct ") + Traits::kName);
    }
    return Codec<json::Node>::read(n, r, out.value);
  }
  static json::Node write(const PreservedRecord<Traits>& v) { return v.value; }
};

}  // namespace config::record
