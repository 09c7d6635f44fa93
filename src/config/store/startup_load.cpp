#include "config/store/startup_load.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/edition.hpp"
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

std::string refusal_text(std::string_view reason, std::string_view detail) {
  if (reason == "read_failed") {
    return fmt::format(fmt::runtime(edition::text("无法读取 config.json：{}", "config.json could not be read: {}")), detail);
  }
  int line = 0, column = 0;
  const bool placed = std::sscanf(std::string(detail).c_str(), " at line %d column %d", &line, &column) == 2;
  if (reason == "invalid_json") {
    return placed ? fmt::format(fmt::runtime(edition::text("config.json 不是有效的 JSON（第 {} 行第 {} 列）",
                                                           "config.json is not valid JSON (line {}, column {})")),
                                line, column)
                  : std::string(edition::text("config.json 不是有效的 JSON", "config.json is not valid JSON"));
  }
  return placed ? fmt::format(fmt::runtime(edition::text("config.json 中有一个程序不接受的值（第 {} 行第 {} 列）",
                                                         "config.json holds a value the program does not accept "
                                                         "(line {}, column {})")),
                              line, column)
                : std::string(edition::text("config.json 中有一个程序不接受的值",
                                            "config.json holds a value the program does not accept"));
}

std::string_view unreadable_text(fs_util::ReadFault fault) {
  switch (fault) {
    case fs_util::ReadFault::DanglingLink:
      return edition::text("它是一个链接，指向的文件不存在", "it is a link to a file that is not there");
    case fs_util::ReadFault::Folder:
      return edition::text("它是一个文件夹，不是文件", "it is a folder, not a file");
    case fs_util::ReadFault::NotRegular:
      return edition::text("它不是普通文件", "it is not an ordinary file");
    case fs_util::ReadFault::TooLarge:
      return edition::text("文件过大，不像是设置文件", "it is far larger than a settings file can be");
    case fs_util::ReadFault::NotText:
      return edition::text("其中有不是 UTF-8 的文字", "it holds text that is not UTF-8");
    case fs_util::ReadFault::Unreadable:
      break;
  }
  return edition::text("系统拒绝读取它", "the system refused to read it");
}

std::string read_refusal_text(const fs_util::ReadFailure& failure) {
  return refusal_text("read_failed", unreadable_text(failure.fault));
}

std::optional<std::string> load_configuration(const std::filesystem::path& config_dir, ConfigLoader& loader) {
  constexpr std::string_view kSource = "startup.load";
  std::filesystem::path file = config_dir / "config.json";
  auto text = fs_util::read_text_file_judged(file, json_input::kConfigFile.max_bytes);
  if (text && !text->has_value()) {
    logging::info("[Config] No config file found, creating default config");
    loader.log_missing(kSource, "create_default");
    Status written = loader.write_default();
    if (written) {
      logging::info("[Config] Successfully created default config file");
    } else {
      logging::error("[Config] Failed to create default config file: {}", written.error());
    }
    return std::nullopt;
  }
  if (!text) {
    logging::error("[Config] Failed to read config file: {}", text.error().message);
    std::string told = read_refusal_text(text.error());
    loader.log_parse_failed(kSource, "read_failed", told);
    return told;
  }
  const std::string& content = **text;
  auto stored = loader.parse(content);
  if (!stored) {
    const auto reason = parse_failure_reason(content);
    const auto place = parse_failure_place(stored.error());
    logging::error("[Config] config.json could not be read ({}){}", reason, place);
    std::string told = refusal_text(reason, place);
    loader.log_parse_failed(kSource, reason, told);
    return told;
  }
  logging::info("[Config] Loaded config from disk, version: {}",
                *stored == 0 ? std::string("v1 (no version field)") : fmt::format("v{}", *stored));
  auto [merged_version, checks] = loader.merge(file);
  if (needs_persist(*stored, merged_version, checks)) {
    std::uint32_t from = *stored == 0 ? 1 : *stored;
    if (auto saved = loader.backup(content, from); !saved) {
      logging::warn("[Config] Failed to backup config before migration: {}", saved.error());
    }
    logging::info("[Config] Migrating config from v{} to v{}, persisting changes", from, merged_version);
    Status written = loader.save_merged();
    if (written) {
      logging::info("[Config] Successfully saved migrated config to disk");
    } else {
      logging::error("[Config] Failed to save migrated config: {}", written.error());
    }
  }
  loader.install_merged();
  return std::nullopt;
}

}  // namespace startup
