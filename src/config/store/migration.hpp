#pragma once
// Brings a stored configuration of any earlier release up to the current
// schema, and the start-up sequence that loads, migrates, backs up and saves
// config.json.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "config/store/app_state.hpp"
#include "config/store/startup_load.hpp"

namespace config {

inline constexpr std::uint32_t kCurrentConfigVersion = 3;
inline constexpr const char* kParakeetV3ModelId = "parakeet-tdt-0.6b-v3-int8";

// Fills every unset value, migrates older layouts and spellings and sets
// config_version 3. Cannot fail.
AppConfig merge_with_defaults(AppConfig stored);

// The old built-in rule set becomes the current default rules; anything else passes.
std::optional<std::string> upgrade_default_normalization_rules(std::optional<std::string> rules);

// "en_US" -> "en", "zh_TW" -> "zh-Hant", "AUTO" -> "auto"; unknown forms stay.
std::string normalize_language(const std::string& language);

// Points the speech settings at an installed local model. True when it changed them.
bool repair_local_model_selection(AppConfig& config, bool sensevoice_installed, bool parakeet_installed);

// What the local recogniser reports at start-up, after moving legacy model
// directories to their current names.
struct LocalModelPresence {
  bool sensevoice = false;
  bool parakeet_v3 = false;
};
using LocalModelCheck = std::function<LocalModelPresence()>;

// The store's part of the start-up load that the shell drives: parsing,
// merging and repairing, the backup and the audited writes (each under
// the file's transaction lock), and installing the result in `state`, which
// must outlive the loader. Used by one load at a time.
class StartupConfigLoader final : public startup::ConfigLoader {
 public:
  StartupConfigLoader(AppState& state, LocalModelCheck local_models);

  void log_missing(std::string_view source, std::string_view action) override;
  Status write_default() override;
  void log_parse_failed(std::string_view source, std::string_view outcome, const std::string& told) override;
  Result<std::uint32_t> parse(const std::string& text) override;
  std::pair<std::uint32_t, startup::PersistChecks> merge(const std::filesystem::path& file) override;
  Status backup(const std::string& text, std::uint32_t version) override;
  Status save_merged() override;
  void install_merged() override;
  startup::SettingsRead settings_read() const override;

 private:
  AppState& state_;
  LocalModelCheck local_models_;
  // What one load keeps between the driver's calls.
  AppConfig stored_;
  AppConfig merged_;
};

// The whole start-up load: harden permissions, read config.json, create it
// from defaults when missing, merge, repair, back up and persist when needed.
// The configuration in force becomes the merged one (the defaults when the
// file cannot be read or parsed, which is then left untouched).
void load_config_at_startup(AppState& state, const LocalModelCheck& local_models);

}  // namespace config
