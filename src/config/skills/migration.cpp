#include "config/skills/migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/skills/storage.hpp"

namespace config::skills::migration {

void run_startup_migration() {
  auto dir = get_config_dir();
  if (!dir) {
    logging::warn("[Skills] Startup migration skipped: {}", dir.error());
    return;
  }
  run_startup_migration_in(*dir);
}

void run_startup_migration_in(const std::filesystem::path& config_dir) {
  std::size_t moved = 0;
  for (SkillScope scope : {SkillScope::VoiceInput, SkillScope::VoiceAssistant}) {
    std::filesystem::path dir = storage::scope_dir(config_dir, scope);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      struct stat st{};
      if (path.extension() != ".md" || path.filename().string().starts_with('.')) continue;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(path);
    }
    for (const auto& file : files) {
      std::string name = file.stem().string();
      if (!validate_skill_name(name)) continue;
      std::filesystem::path folder = dir / name;
      struct stat st{};
      if (::lstat(folder.c_str(), &st) == 0) {
        logging::warn("[Skills] Legacy skill file {} kept: {} already exists", file.string(), folder.string());
        continue;
      }
      if (auto made = fs_util::create_private_dir(folder); !made) {
        logging::warn("[Skills] Failed to migrate legacy skill {}: {}", file.string(), made.error());
        continue;
      }
      if (::rename(file.c_str(), (folder / "SKILL.md").c_str()) != 0) {
        logging::warn("[Skills] Failed to migrate legacy skill {}: {}", file.string(), std::strerror(errno));
        std::filesystem::remove(folder, ec);
        continue;
      }
      ++moved;
    }
  }
  if (moved > 0) logging::info("[Skills] Migrated {} legacy skill file(s) to skill folders", moved);
}

}  // namespace config::skills::migration
