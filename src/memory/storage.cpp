#include "memory/storage.hpp"

#include <fmt/core.h>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"

namespace memory::storage {

namespace {

const char* file_name(MemoryType type) {
  switch (type) {
    case MemoryType::Dictionary: return "dictionary.md";
    case MemoryType::Style: return "style.md";
    case MemoryType::User: return "user.md";
    case MemoryType::Preference: return "preference.md";
    default: return nullptr;
  }
}

std::string strip_front_matter(std::string text) {
  if (!text.starts_with("---\n")) return text;
  auto end = text.find("\n---", 3);
  if (end == std::string::npos) return text;
  auto body = text.find('\n', end + 4);
  return body == std::string::npos ? std::string() : text.substr(body + 1);
}

}  // namespace

Result<MemoryFile> load_core_memory(MemoryType type) {
  const char* name = file_name(type);
  if (name == nullptr) return fail("Memory type Note does not have a fixed filename");
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  auto path = *dir / "memory" / name;
  auto text = fs_util::read_file_if_exists(path);
  if (!text) return fail(text.error());
  if (!*text) {
    if (auto written = fs_util::write_private_file(path, ""); !written) return fail(written.error());
    logging::info("[Memory] Created default core memory file: {}", path.string());
    return MemoryFile{};
  }
  return MemoryFile{strip_front_matter(std::move(**text))};
}

}  // namespace memory::storage
