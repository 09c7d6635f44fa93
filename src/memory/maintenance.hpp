#pragma once
// The memory tree's start-up maintenance, run on a thread of its own after the
// application state exists.
#include <filesystem>

namespace memory {

// Seeds the always-loaded knowledge notes "About Me" and "FAQ" (empty) when
// they are missing; never replaces a file. Each step logs its outcome with
// "[Startup]". True when something changed, so that the caller can announce
// "memory-changed".
bool startup_maintenance(const std::filesystem::path& config_dir);

}  // namespace memory
