#include "memory/maintenance.hpp"

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "memory/storage.hpp"

namespace memory {

namespace {

constexpr std::string_view kSeededNotes[] = {"About Me.md", "FAQ.md"};

}  // namespace

bool startup_maintenance(const std::filesystem::path& config_dir) {
  std::filesystem::path folder = storage::knowledge_dir(config_dir);
  if (auto made = storage::make_tree_dir(config_dir, folder); !made) {
    logging::warn("[Startup] Knowledge folder unavailable: {}", made.error());
    return false;
  }
  bool changed = false;
  for (std::string_view name : kSeededNotes) {
    auto created = storage::write_new_file(config_dir, folder / name, "");
    if (!created) {
      logging::warn("[Startup] Failed to seed knowledge note {}: {}", name, created.error());
    } else if (*created) {
      logging::info("[Startup] Seeded knowledge note {}", name);
      changed = true;
    }
  }
  return changed;
}

}  // namespace memory
