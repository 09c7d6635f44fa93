#pragma once
// What the process last found when it looked at config.json, the log lines
// that report it, and the one-line, secret-free summary of a configuration
// that the loading and audit lines carry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace config {

// Thread-safe: one process-wide value behind its own lock.
struct ConfigFileReadState {
  enum class Kind { NotChecked, ReadOk, Missing, Invalid };
  Kind kind = Kind::NotChecked;
  std::string reason;  // Invalid only; already a sanitised token

  bool operator==(const ConfigFileReadState&) const = default;
};

// A copy of the current state.
ConfigFileReadState config_file_read_state();
// Back to NotChecked, as at process start.
void reset_config_file_read_state();

// Trimmed, at most 96 characters, ASCII letters, digits and "-.:_" kept,
// everything else "_"; "unknown" when nothing is left.
std::string sanitize_config_event_token(std::string_view text);

// ReadOk, then the file line and the summary line.
void log_config_file_loaded(std::string_view source, const std::filesystem::path& path,
                            const AppConfig& config);
void log_config_file_missing(std::string_view source, std::string_view action);
void log_config_file_parse_failed(std::string_view source, std::string_view reason);
// ReadOk; logs only when leaving Invalid.
void mark_config_file_read_ok(std::string_view source);
// ReadOk without a log line.
void record_config_file_read_ok();

struct ConfigSummary {
  std::uint32_t version = 0;
  std::string asr;
  std::string asr_enabled;  // "enabled", "disabled" or "missing"
  bool asr_cred = false;
  std::string correction;
  bool correction_cred = false;
  std::string assistant;
  bool assistant_model_set = false;
  bool assistant_cred = false;
  std::string tier;
  bool member_backup = false;
  std::string audio;  // "none", "system" or "fixed"
  std::string hotkey_mode;

  // "version=3 asr=local asr_enabled=... hotkey_mode=Some(ShortPressRecord)"
  std::string format() const;
};

ConfigSummary summarize_config(const AppConfig& config);
std::string format_config_summary(const AppConfig& config);

// Dotted path -> whether the value there has content, for every secret key
// (and, when asked, every connection field) anywhere in the configuration.
using CredentialFields = std::map<std::string, bool>;
CredentialFields collect_credential_fields(const AppConfig& config, bool with_connection_fields);
bool has_credential_under(const CredentialFields& fields, std::string_view prefix);
bool ai_provider_has_credentials(const AppConfig& config, const std::optional<std::string>& provider);

// The "log_frontend_config_event" command: "[FrontendConfig] source=.. event=..".
void log_frontend_config_event(std::string_view source, std::string_view event);

}  // namespace config
