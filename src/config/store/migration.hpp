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
// must outlive the loader.
startup::ConfigLoader startup_config_loader(AppState& state, LocalModelCheck local_models);

// The whole start-up load: harden permissions, read config.json, create it
// from defaults when missing, merge, repair, back up and persist when needed.
// The configuration in force becomes the merged one (the defaults when the
// file cannot be read or parsed, which is then left untouched).
void load_config_at_startup(AppState& state, const LocalModelCheck& local_models);

}  // namespace config
