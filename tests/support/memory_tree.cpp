#include "support/memory_tree.hpp"

#include "support/temp_dir.hpp"

namespace test_support {

std::map<std::string, std::string> memory_tree(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const fs::path memory = data_dir / "memory";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(memory, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(memory).string();
    if (relative == ".held" || relative.starts_with(".held/")) continue;
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[relative] = "link";
    } else if (fs::is_regular_file(status)) {
      out[relative] = slurp(it->path()) + " @" + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    } else {
      out[relative] = fs::is_directory(status) ? "folder" : "other";
    }
  }
  return out;
}

}  // namespace test_support
