#pragma once
// The one per-user directory that holds every file of the system, kept private.
#include <filesystem>

#include "base/result.hpp"

namespace config {

// $XDG_DATA_HOME/<edition folder> (~/.local/share/<edition folder> when unset),
// created with mode 0700 and put back to 0700 on every call.
Result<std::filesystem::path> get_config_dir();

// Creates the directory and missing parents, each created one with 0700.
Status create_private_dir(const std::filesystem::path& dir);
Status set_private_dir_permissions(const std::filesystem::path& path);
Status set_private_file_permissions(const std::filesystem::path& path);

// Start-up pass that tightens the directory, config.json and the backups.
Status harden_config_permissions(const std::filesystem::path& config_dir);

}  // namespace config
