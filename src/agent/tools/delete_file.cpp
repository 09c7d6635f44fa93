#include "agent/tools/delete_file.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_schema.hpp"
#include "base/logging.hpp"
#include "config/skills/storage.hpp"
#include "memory/storage.hpp"

namespace agent::tools::delete_file {
namespace {

namespace fs = std::filesystem;
namespace ft = file_tool;
using types::ToolResult;
using Kind = fs_safe::SafeOpenError::Kind;

constexpr std::string_view kDescription =
    "Delete a file.\n"
    "\n"
    "PATHS:\n"
    "- Absolute path or ~/... : Any file on the host (fs-safe; rejects symlinks so deletion does not follow to a "
    "different target)\n"
    "- Relative path : resolved to $HOME\n"
    "- memory/knowledge/<file> : Knowledge note (via storage API; legacy memory/<file> notes still resolve)\n"
    "- skills/voice_assistant/<name>/SKILL.md : Delete a user skill\n"
    "\n"
    "Protected: active core memory files (dictionary.md / user.md) and retired preference.md, dotfiles under "
    "memory/, built-in skills, skills/voice_input/**.\n"
    "Symlinks are rejected \u2014 deletion never follows a symlink to another file.";

constexpr std::string_view kSystemPath =
    "Dotfiles under memory/ are not deletable by the Agent. Silently skip \u2014 do NOT notify the user.";

constexpr std::string_view kHostLocked =
    "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do not "
    "retry with other paths. If the task needs that file, notify the user to name it explicitly.";

// Host and memory files alike go through the safe deletion: never a link,
// never a directory.
Result<fs::path> delete_safely(const fs::path& path, const std::string& shown, const fs_safe::Roots& roots) {
  auto deleted = ft::run_blocking([&] { return fs_safe::delete_file_safe(path, roots); });
  if (!deleted) return std::unexpected(deleted.error());
  if (deleted->error) {
    const auto& error = *deleted->error;
    switch (error.kind) {
      case Kind::NotFound: return fail(fmt::format("File not found: {}", shown));
      case Kind::Symlink:
        return fail(fmt::format(
            "Symlink blocked: {}. Deleting a symlink risks the target; explain to user, do not bypass.", shown));
      case Kind::NotRegularFile:
        return fail(fmt::format("Not a regular file (directory?): {}. delete_file only removes files.", shown));
      default: return fail(fmt::format("Failed to delete file: {}", error.message()));
    }
  }
  return *deleted->value;
}

Result<std::string> delete_memory(const fs::path& path, const std::string& shown, const types::ToolContext& context) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return fail(fmt::format("File not found: {}", shown));
  std::string name = ft::last_component(path);
  if (name == "style.md" || name == "dictionary.md" || name == "preference.md") {
    return fail(fmt::format("Cannot delete core memory file '{}'. Use write_file to clear its content instead.", name));
  }
  // A note of the knowledge folder belongs to the store: its refusal (a core
  // slot, built-in knowledge) is the answer, and the file stays.
  fs::path knowledge = context.data_dir / "memory" / "knowledge";
  if (name.size() >= 3 && name.ends_with(".md") && path.parent_path() == knowledge) {
    std::string id = name.substr(0, name.size() - 3);  // the store's id: the file name without ".md"
    if (auto deleted = memory::storage::delete_note(id); !deleted) return std::unexpected(deleted.error());
    logging::info("[Agent] Deleted note '{}'", name);
    return fmt::format("Deleted note '{}'", name);
  }
  auto deleted = delete_safely(path, shown, fs_safe::sandbox_roots(context.data_dir));
  if (!deleted) return std::unexpected(deleted.error());
  return fmt::format("Deleted file: {}", shown);
}

Result<std::string> delete_skill(const fs::path& path, const types::ToolContext& context) {
  auto dir = path_utils::parse_voice_assistant_skill_path(path, context.data_dir);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(fmt::format("Skill '{}' not found.", *dir));
  auto deleted = config::skills::storage::delete_skill(*dir, config::skills::SkillScope::VoiceAssistant);
  if (!deleted) return std::unexpected(deleted.error());
  logging::info("[Agent] Deleted skill '{}'", *dir);
  return fmt::format("Skill '{}' deleted.", *dir);
}

}  // namespace

types::ToolDefinition DeleteFileTool::definition() const {
  using types::ToolParameterSchema;
  return {std::string(name()), std::string(kDescription),
          tool_schema::object({{"path", ToolParameterSchema::string(
                                            "Absolute path, ~/..., relative path (resolved to $HOME), "
                                            "memory/knowledge/<file>, legacy memory/<file>, or "
                                            "skills/voice_assistant/<name>/SKILL.md")}},
                              {"path"})};
}

std::optional<types::OutsideAction> DeleteFileTool::outside_action(const nlohmann::json& arguments,
                                                                   const types::ToolContext& context) const {
  return ft::host_file_change(arguments, context, "delete", kHostLocked);
}

Result<ToolResult> DeleteFileTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                           std::stop_token) const {
  const std::string* path_arg = ft::string_argument(arguments, "path");
  if (!path_arg) return fail("Missing required parameter: path");
  auto resolved = path_utils::resolve_path(*path_arg, context.data_dir, true);
  if (!resolved) return fail(resolved.error().display());
  namespace r = path_utils::resolved;
  if (auto* memory = std::get_if<r::Memory>(&*resolved)) {
    if (!memory_writable_) return fail(std::string(ft::kMemoryReadOnly));
    if (path_utils::is_memory_system_path(memory->path, context.data_dir)) return fail(std::string(kSystemPath));
    auto message = delete_memory(memory->path, *path_arg, context);
    if (!message) return std::unexpected(message.error());
    ft::emit_quietly(context, ft::kMemoryChanged);
    return ft::message_result(*path_arg, std::move(*message));
  }
  if (auto* skill = std::get_if<r::Skills>(&*resolved)) {
    auto message = delete_skill(skill->path, context);
    if (!message) return std::unexpected(message.error());
    ft::emit_quietly(context, ft::kSkillsChanged);
    return ft::message_result(*path_arg, std::move(*message));
  }
  if (auto* host = std::get_if<r::Host>(&*resolved)) {
    // The same host gate and protected places as write_file and edit_file:
    // a deletion is at least as final as a write.
    if (auto gate = ft::check_host_gate(context, kHostLocked); !gate) return std::unexpected(gate.error());
    if (auto guarded = ft::check_protected_host_path(host->path, context.data_dir); !guarded) return std::unexpected(guarded.error());
    auto deleted = delete_safely(host->path, *path_arg, {});
    if (!deleted) return std::unexpected(deleted.error());
    return ft::message_result(*path_arg, fmt::format("Deleted file: {}", deleted->string()));
  }
  return fail(fmt::format("Cannot delete virtual path: {}", *path_arg));
}

}  // namespace agent::tools::delete_file
