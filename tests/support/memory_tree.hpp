#pragma once
// The memory tree below a data directory as a test compares it before and
// after a run: every entry but the held changes, a plain file by its text
// and modification time, anything else by its kind ("link", "folder",
// "other").
#include <filesystem>
#include <map>
#include <string>

namespace test_support {

std::map<std::string, std::string> memory_tree(const std::filesystem::path& data_dir);

}  // namespace test_support
