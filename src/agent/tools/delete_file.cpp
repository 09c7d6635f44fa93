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
#include "memory/held_changes.hpp"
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
    "- memory/knowledge/<file> : Knowledge note (legacy memory/<file> notes still resolve); the deletion is held "
    "for the user's review and the note stays until the user accepts it on the Memory page\n"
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

// A host file goes through the safe deletion: never a link, never a
// directory.
Result<fs::path> delete_safely(const fs::path& path, const std::string& shown, const types::ToolContext& context) {
  auto deleted = ft::run_blocking([&] {
    return fs_safe::delete_file_safe(path, {}, context.file_race, ft::protected_place_check(context.data_dir));
  });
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
      case Kind::Refused: return fail(error.detail);
      default: return fail(fmt::format("Failed to delete file: {}", error.message()));
    }
  }
  return *deleted->value;
}

// The deletion waits for the user (file_tool::hold_memory_change): the file
// stays until it is accepted, and refusing it keeps it for good. The same
// refusals as a deletion at once: the core slots, built-in knowledge, a link
// or a folder.
Result<ToolResult> delete_memory(const fs::path& path, const std::string& shown, const types::ToolContext& context) {
  auto relative = ft::memory_relative(path, context);
  if (!relative) return fail(fmt::format("Cannot delete virtual path: {}", shown));
  std::string name = ft::last_component(path);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) {
    // Only asked for, never made: the model takes back its own change.
    auto held = ft::run_blocking([&] { return memory::held_changes::held_for(context.data_dir, *relative); });
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(held->error());
    if (!**held) return fail(fmt::format("File not found: {}", shown));
    auto withdrawn = memory::held_changes::withdraw(context.data_dir, *relative);
    if (!withdrawn) return std::unexpected(withdrawn.error());
    ft::emit_quietly(context, ft::kMemoryChanged);
    return ft::message_result(shown, fmt::format("Withdrew the change of {} that was waiting for the user's review", shown));
  }
  if (name == "style.md" || name == "dictionary.md" || name == "preference.md") {
    return fail(fmt::format("Cannot delete core memory file '{}'. Use write_file to clear its content instead.", name));
  }
  if (fs::is_symlink(status)) {
    return fail(fmt::format(
        "Symlink blocked: {}. Deleting a symlink risks the target; explain to user, do not bypass.", shown));
  }
  if (!fs::is_regular_file(status)) {
    return fail(fmt::format("Not a regular file (directory?): {}. delete_file only removes files.", shown));
  }
  fs::path knowledge = context.data_dir / "memory" / "knowledge";
  const bool note = name.size() >= 3 && name.ends_with(".md") && path.parent_path() == knowledge;
  if (note && memory::storage::always_loaded_knowledge_role(name)) {
    return fail("Built-in knowledge cannot be deleted; clear its body instead");
  }
  return ft::hold_memory_change(context, shown, *relative, true, {}, false,
                                note ? fmt::format("The deletion of note '{}'", name)
                                     : fmt::format("The deletion of {}", shown));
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
    return delete_memory(memory->path, *path_arg, context);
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
    auto deleted = delete_safely(host->path, *path_arg, context);
    if (!deleted) return std::unexpected(deleted.error());
    return ft::message_result(*path_arg, fmt::format("Deleted file: {}", deleted->string()));
  }
  return fail(fmt::format("Cannot delete virtual path: {}", *path_arg));
}

}  // namespace agent::tools::delete_file
