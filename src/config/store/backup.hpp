#pragma once
// Private copies of config.json taken before a migration rewrites it; the ten
// newest are kept in .backups/.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace config {

inline constexpr std::size_t kKeptConfigBackups = 10;

// Writes `text` unchanged to .backups/config.v{from}.{local time}.backup.json
// (owner-only, never half-written, never replacing an earlier backup), then
// prunes. Only the backup itself can fail; pruning problems are logged.
Result<std::filesystem::path> backup_config_before_migration(std::string_view text, std::uint32_t from_version);

// Named "*.backup.json" (the bare ".backup.json" included).
bool is_config_backup_file(const std::filesystem::directory_entry& entry);
// The backup entries of a directory in listing order; unreadable entries are skipped.
Result<std::vector<std::filesystem::directory_entry>> collect_backup_files(const std::filesystem::path& dir);

}  // namespace config
