#pragma once
// Start-up migrations of the memory folder. They run before anything else
// reads or writes the memory tree, and take no lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace memory::migration {

// Resolves the configuration directory and runs run_startup_migration_in.
// Logs its outcome; never fails the caller.
void run_startup_migration();
// In order: the attachments of the older layout, then the older dictionary file.
void run_startup_migration_in(const std::filesystem::path& config_dir);

// The older dictionary file `dictionary.json` goes into the dictionary slot
// `memory/dictionary.md` (one line per entry: the term, " → " and the
// replacement, the note in "（）"): the slot is made from it, or, when the
// slot exists, gains the entries it does not hold yet. Then the old file is
// renamed to `dictionary.json.bak`; a file that cannot be read stays.
void migrate_dictionary(const std::filesystem::path& config_dir);

struct LegacyCoreBackup {
  std::uint64_t number = 0;
  std::filesystem::path path;
};

// A folder entry named `prefix`, an unsigned decimal number ("+" allowed)
// and ".backup.md".
std::optional<LegacyCoreBackup> parse_legacy_core_backup_entry(const std::filesystem::directory_entry& entry,
                                                               std::string_view prefix);

}  // namespace memory::migration
