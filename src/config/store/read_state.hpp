#pragma once
// config.json as the program knows it (what it last found when it looked at
// the file, the lock of its read-modify-writes), the log lines that report
// it, and the one-line, secret-free summary of a configuration that the
// loading and audit lines carry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "rt/mutex.hpp"

namespace config {

struct ConfigFileReadState {
  enum class Kind { NotChecked, ReadOk, Missing, Invalid };
  Kind kind = Kind::NotChecked;
  std::string reason;  // Invalid only; already a sanitised token
  // Invalid only: what the user is told of it, in the edition's language
  // (startup::refusal_text), never the parser's own message.
  std::string told;

  bool operator==(const ConfigFileReadState&) const = default;
};

// The program's config.json: what its last read found (a write is refused
// while that is Invalid) and the lock that serialises every read-modify-write
// of the file. The configuration store (`AppState`) holds the one of the
// program; whoever reads or writes the file is handed it. Thread-safe.
class ConfigFile {
 public:
  // A copy of the current state; NotChecked until the file is looked at.
  ConfigFileReadState read_state() const;
  // Back to NotChecked.
  void reset_read_state();

  // ReadOk, then the file line and the summary line.
  void log_loaded(std::string_view source, const std::filesystem::path& path, const AppConfig& config);
  void log_missing(std::string_view source, std::string_view action);
  void log_parse_failed(std::string_view source, std::string_view reason, std::string told = {});
  // ReadOk; logs only when leaving Invalid.
  void mark_read_ok(std::string_view source);
  // ReadOk without a log line.
  void record_read_ok();

  // Held by every read-modify-write of config.json. Lock order: this lock,
  // then the state's configuration lock (never held across a disk write).
  rt::Mutex& transaction_lock() { return transaction_; }

 private:
  void set(ConfigFileReadState next);

  mutable rt::Mutex mutex_;
  ConfigFileReadState state_ GUARDED_BY(mutex_);
  rt::Mutex transaction_;
};

// Trimmed, at most 96 characters, ASCII letters, digits and "-.:_" kept,
// everything else "_"; "unknown" when nothing is left.
std::string sanitize_config_event_token(std::string_view text);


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
