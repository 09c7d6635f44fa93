#pragma once
// Start-up migration of the skills folder.
#include <filesystem>

namespace config::skills::migration {

// Moves skills stored as single files, `skills/<scope>/<name>.md`, into the
// one-folder-per-skill layout `skills/<scope>/<name>/SKILL.md`. A file whose
// folder already exists stays where it is. Logs its outcome; never fails.
void run_startup_migration();
void run_startup_migration_in(const std::filesystem::path& config_dir);

}  // namespace config::skills::migration
