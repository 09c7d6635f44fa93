#pragma once
// What a path text from the model names: a file of the memory tree, of the
// skills tree or elsewhere on the machine, or one of the virtual targets
// (screenshot, config, notification, browser, devices, status, a web page, a
// built-in skill). Nothing is opened or canonicalised here; the tools open
// through the safe file access.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace agent::path_utils {

namespace resolved {
struct Memory {
  std::filesystem::path path;
};
struct Skills {
  std::filesystem::path path;
};
struct Host {
  std::filesystem::path path;
};
struct Screenshot {};
struct Config {};
struct Notification {};
struct Browser {};
struct Url {
  std::string url;
};
struct Devices {};
struct Status {};
struct Builtin {
  std::string name;
};
}  // namespace resolved

using ResolvedPath = std::variant<resolved::Memory, resolved::Skills, resolved::Host, resolved::Screenshot,
                                  resolved::Config, resolved::Notification, resolved::Browser, resolved::Url,
                                  resolved::Devices, resolved::Status, resolved::Builtin>;

struct PathError {
  enum class Kind { OutsideSandbox, Traversal, ReadOnly, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string message;
  // "Path outside sandbox: {}", "Path traversal not allowed: {}", "Cannot
  // write to read-only path: {}", "Unknown path: {}".
  std::string display() const;
};

// The home directory ($HOME), or nothing.
std::optional<std::filesystem::path> home_dir();

std::optional<std::string> strip_virtual_prefix(std::string_view path, std::string_view prefix);
bool is_path_within(const std::filesystem::path& path, const std::filesystem::path& root);
std::expected<ResolvedPath, PathError> classify_sandbox_path(const std::filesystem::path& path,
                                                             const std::filesystem::path& data_dir, bool for_writing);
std::expected<ResolvedPath, PathError> resolve_path(std::string_view path, const std::filesystem::path& data_dir,
                                                    bool for_writing);

// A managed knowledge asset, or a memory path with a component starting ".".
bool is_memory_system_path(const std::filesystem::path& path, const std::filesystem::path& data_dir);
bool transcript_references_host_file(std::string_view transcript);
// The skill's directory name of skills/voice_assistant/<dir>/SKILL.md.
Result<std::string> parse_voice_assistant_skill_path(const std::filesystem::path& path,
                                                     const std::filesystem::path& data_dir);

}  // namespace agent::path_utils
