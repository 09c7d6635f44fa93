#include "config/store/startup_load.hpp"

#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"

namespace startup {

bool needs_persist(std::uint32_t stored_version, std::uint32_t merged_version, const PersistChecks& checks) {
  return stored_version <= 1 || merged_version != stored_version || checks.mouse_trigger_changed ||
         checks.soniox_model_changed || checks.xai_models_changed || checks.hotkeys_migrated ||
         checks.local_model_repaired || checks.preference_moved;
}

std::string_view parse_failure_reason(std::string_view text) {
  return json_input::parse(text, json_input::kConfigFile) ? "invalid_value" : "invalid_json";
}

std::string parse_failure_place(std::string_view message) {
  const auto at = message.rfind(" at line ");
  return at == std::string_view::npos ? std::string() : std::string(message.substr(at));
}

void load_configuration(const std::filesystem::path& config_dir, const ConfigLoader& loader) {
  if (!loader.parse) return;
  constexpr std::string_view kSource = "startup.load";
  std::filesystem::path file = config_dir / "config.json";
  auto text = fs_util::read_text_file_if_exists(file, json_input::kConfigFile.max_bytes);
  if (text && !text->has_value()) {
    logging::info("[Config] No config file found, creating default config");
    if (loader.log_missing) loader.log_missing(kSource, "create_default");
    Status written = loader.write_default ? loader.write_default() : Status{};
    if (written) {
      logging::info("[Config] Successfully created default config file");
    } else {
      logging::error("[Config] Failed to create default config file: {}", written.error());
    }
    return;
  }
  if (!text) {
    logging::error("[Config] Failed to read config file: {}", text.error());
    if (loader.log_parse_failed) loader.log_parse_failed(kSource, "read_failed");
    return;
  }
  const std::string& content = **text;
  auto stored = loader.parse(content);
  if (!stored) {
    const auto reason = parse_failure_reason(content);
    logging::error("[Config] config.json could not be read ({}){}", reason, parse_failure_place(stored.error()));
    if (loader.log_parse_failed) loader.log_parse_failed(kSource, reason);
    return;
  }
  logging::info("[Config] Loaded config from disk, version: {}",
                *stored == 0 ? std::string("v1 (no version field)") : fmt::format("v{}", *stored));
  auto [merged_version, checks] = loader.merge ? loader.merge(file) : std::pair{*stored, PersistChecks{}};
  if (needs_persist(*stored, merged_version, checks)) {
    std::uint32_t from = *stored == 0 ? 1 : *stored;
    if (loader.backup) {
      if (auto saved = loader.backup(content, from); !saved) {
        logging::warn("[Config] Failed to backup config before migration: {}", saved.error());
      }
    }
    logging::info("[Config] Migrating config from v{} to v{}, persisting changes", from, merged_version);
    Status written = loader.save_merged ? loader.save_merged() : Status{};
    if (written) {
      logging::info("[Config] Successfully saved migrated config to disk");
    } else {
      logging::error("[Config] Failed to save migrated config: {}", written.error());
    }
  }
  if (loader.install_merged) loader.install_merged();
}

}  // namespace startup
