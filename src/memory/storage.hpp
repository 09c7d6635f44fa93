#pragma once
// The core memory files (dictionary, style, user profile, preferences) in the
// memory folder of the configuration directory, as far as prompts read them.
#include <string>

#include "base/result.hpp"

namespace memory::storage {

enum class MemoryType { Dictionary, Style, User, Preference, Note };

struct MemoryFile {
  std::string content;  // the body, without a leading front-matter block
};

// Reads the slot's file, creating it with an empty body when missing.
Result<MemoryFile> load_core_memory(MemoryType type);

}  // namespace memory::storage
