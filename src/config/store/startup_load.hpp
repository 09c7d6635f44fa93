#pragma once
// The start-up load of config.json. Start-up runs it; the configuration store
// fills the loader, so both sides see these declarations without the store
// depending on the start-up sequence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs_util.hpp"
#include "base/result.hpp"

namespace startup {

// Whether the settings in memory are the ones config.json holds, as the
// store found when it last looked at the file. A start step that writes or
// deletes what the settings name asks at the moment it acts: while the file
// cannot be read, the settings in memory are defaults, and what they say is
// absent (a sign-in, a proxy) may well be in the file.
enum class SettingsRead {
  NotYet,      // the file has not been looked at
  Read,        // read, or written by the program since
  Absent,      // there is no file (a new user); the defaults are the settings
  Unreadable,  // the file is there but was not read; the program runs on defaults
};
// True when the settings in memory may be acted on: Read or Absent.
constexpr bool settings_in_hand(SettingsRead read) { return read == SettingsRead::Read || read == SettingsRead::Absent; }

// What the merge with the defaults changed that must reach the file.
struct PersistChecks {
  bool mouse_trigger_changed = false;
  bool soniox_model_changed = false;
  bool xai_models_changed = false;
  bool hotkeys_migrated = false;       // the macOS hotkey keys were derived
  bool local_model_repaired = false;
  bool preference_moved = false;       // the preference text went to the style memory
};

// Whether the loaded configuration is written back: an old or absent version,
// a version change, or any of the checks.
bool needs_persist(std::uint32_t stored_version, std::uint32_t merged_version, const PersistChecks& checks);

// The configuration store's part of the start-up load of config.json. The
// store keeps the parsed, unchanged and merged configurations between calls.
class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // Records a missing file ("startup.load", "create_default").
  virtual void log_missing(std::string_view source, std::string_view action) = 0;
  // Writes the default configuration (audited, "startup.default_create") and,
  // when that worked, makes it the configuration in AppState.
  virtual Status write_default() = 0;
  // Records an unreadable file ("startup.load", "read_failed", "invalid_json"
  // or "invalid_value", see parse_failure_reason) and what the user is told
  // of it (refusal_text); the store then refuses to overwrite it.
  virtual void log_parse_failed(std::string_view source, std::string_view outcome, const std::string& told) = 0;
  // Parses the text; the stored config_version (0 when absent).
  virtual Result<std::uint32_t> parse(const std::string& text) = 0;
  // Merges with the defaults, records the loaded file, migrates model
  // directories and repairs the local model choice; the merged version and checks.
  virtual std::pair<std::uint32_t, PersistChecks> merge(const std::filesystem::path& file) = 0;
  virtual Status backup(const std::string& text, std::uint32_t version) = 0;
  // Writes the merged configuration (audited, "startup.migration").
  virtual Status save_merged() = 0;
  // Makes the merged configuration the one in AppState.
  virtual void install_merged() = 0;
  // What the store found of the file when it last looked (now, not at the load).
  virtual SettingsRead settings_read() const = 0;
};

// Why a config.json text that the records refused could not be read:
// "invalid_json" when it is not JSON at all, "invalid_value" when it is JSON
// with a value a record does not take (a misspelt choice, a wrong type).
std::string_view parse_failure_reason(std::string_view text);
// Where in the text the records' error `message` points (" at line L column
// C"), without the message itself, which may quote a stored secret.
std::string parse_failure_place(std::string_view message);

// What the user is told of a config.json that was not loaded, in the
// edition's language: why (`reason`: "read_failed", "invalid_json" or
// "invalid_value") and where (`detail`: the place of parse_failure_place, or
// for "read_failed" the words of unreadable_text).
std::string refusal_text(std::string_view reason, std::string_view detail);
// Why config.json could not be read, in the edition's words: never the
// system's text nor the file's full path, which the log keeps.
std::string_view unreadable_text(fs_util::ReadFault fault);
// The refusal of a config.json that could not be read.
std::string read_refusal_text(const fs_util::ReadFailure& failure);

// Loads config.json from `config_dir` through `loader`; failures are logged.
// The refusal text when the file exists but was not loaded (the program then
// runs on the defaults and leaves the file as it is).
std::optional<std::string> load_configuration(const std::filesystem::path& config_dir, ConfigLoader& loader);

}  // namespace startup
