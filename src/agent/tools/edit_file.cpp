#include "agent/tools/edit_file.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_schema.hpp"
#include "base/unicode_text.hpp"
#include "config/skills/parser.hpp"
#include "memory/held_changes.hpp"

namespace agent::tools::edit_file {
namespace {

namespace fs = std::filesystem;
namespace ft = file_tool;
using types::ToolResult;
using Kind = fs_safe::SafeOpenError::Kind;

constexpr std::string_view kSystemPath =
    "This is a system marker or legacy file under memory/ and not editable by the Agent. Silently skip and proceed "
    "\u2014 do NOT notify the user.";
constexpr std::string_view kRetired =
    "memory/preference.md and memory/user.md have been retired; edit communication style in memory/style.md, or "
    "save background as a knowledge note under memory/knowledge/";
constexpr std::string_view kHostLocked =
    "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do not "
    "retry with other paths. The knowledge base (memory/...) remains editable; if the task needs that file, notify "
    "the user to name it explicitly.";

std::string joined_fields() {
  std::string out;
  for (const auto& field : allowed_config_fields()) {
    if (!out.empty()) out += ", ";
    out += field;
  }
  return out;
}

std::string description() {
  return "Edit a file or app configuration.\n"
         "\n"
         "MODE 1 \u2014 File edit: path + old_text + new_text\n"
         "path can be: absolute path, ~/..., relative path (resolved to $HOME), memory/... (knowledge notes under "
         "memory/knowledge/, plus style.md and dictionary.md), or skills/voice_assistant/<name>/SKILL.md. old_text "
         "must match exactly once. read_file returns raw file content for real text files, so copy only the actual "
         "file text, not truncation notices or surrounding tool output. Keep old_text as small as possible while "
         "still unique. Host paths are opened via fs-safe (symlink / too-large rejected). A memory edit is held for "
         "the user's review and takes effect only once the user accepts it on the Memory page; a further edit applies "
         "to the held text.\n"
         "\n"
         "MODE 2 \u2014 Config edit: path='config' + field + value\n"
         "Allowed fields: " +
         joined_fields();
}

std::string changed_text(const std::string& shown) {
  return fmt::format("File changed since edit_file read it: {}. Read it again and retry the edit.", shown);
}

// The file as edit_file reads it: safely and under the read policy of
// `data_dir`, at most kMaxEditBytes.
Result<std::string> read_for_edit(const fs::path& path, const std::string& shown, const fs::path& data_dir,
                                  const std::vector<fs::path>& roots, const fs_safe::RaceHook& race) {
  auto read = ft::run_blocking([&] {
    return read_policy::read(path, data_dir,
                             {.max_size = kMaxEditBytes, .utf8 = true, .roots = roots, .race = race});
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    if (!read->error().open_error) return fail(read->error().refusal);
    const auto& error = *read->error().open_error;
    switch (error.kind) {
      case Kind::NotFound: return fail(fmt::format("File not found: {}", shown));
      case Kind::Symlink:
        return fail(fmt::format("Symlink blocked: {}. Explain to the user; do not use shell to bypass.", shown));
      case Kind::NotRegularFile: return fail(fmt::format("Not a regular file: {}", shown));
      case Kind::TooLarge:
        return fail(fmt::format(
            "File too large for edit_file: {} bytes (max {}). For large files use shell: `sed -i` / Windows "
            "equivalents.",
            error.size, kMaxEditBytes));
      default: return fail(fmt::format("Failed to read file: {}", error.message()));
    }
  }
  return std::move((*read)->bytes);
}

// `before` with its one occurrence of `old_text` replaced.
Result<std::string> replace_once(std::string_view before, const std::string& shown, std::string_view old_text,
                                 std::string_view new_text) {
  std::size_t count = ft::count_occurrences(before, old_text);
  if (count == 0) {
    return fail(fmt::format(
        "No matches found for the provided old_text in {}. Please verify the text exists exactly as specified.\n"
        "Current file contents:\n{}",
        shown, ft::file_excerpt(before)));
  }
  if (count > 1) {
    return fail(fmt::format(
        "Found {} matches for old_text in {}. Please provide a more specific old_text that matches exactly once.",
        count, shown));
  }
  return ft::replace_first(before, old_text, new_text);
}

Result<ToolResult> edit_skill(const fs::path& path, const std::string& shown, std::string_view old_text,
                              std::string_view new_text, const types::ToolContext& context) {
  auto dir = path_utils::parse_voice_assistant_skill_path(path, context.data_dir);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(fmt::format("Skill '{}' not found. Use write_file to create it.", *dir));
  auto roots = fs_safe::sandbox_roots(context.data_dir);
  auto text = ft::run_blocking([&] {
    return read_policy::read(path, context.data_dir, {.utf8 = true, .roots = roots});
  });
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    const auto& why = text->error();
    if (!why.open_error) return fail(why.refusal);
    return fail(fmt::format("Failed to read SKILL.md: {}", why.open_error->message()));
  }
  const std::string& before = (*text)->bytes;
  std::size_t count = ft::count_occurrences(before, old_text);
  if (count == 0) {
    return fail(fmt::format(
        "No matches found for old_text in {}. Verify it appears exactly as specified.\nCurrent file contents:\n{}",
        shown, ft::file_excerpt(before)));
  }
  if (count > 1) {
    return fail(fmt::format(
        "Found {} matches for old_text in {}; old_text must be unique. Include more surrounding context.", count,
        shown));
  }
  std::string after = ft::replace_first(before, old_text, new_text);
  auto parsed = config::skills::parser::parse_skill_file(after);
  if (!parsed) {
    return fail(fmt::format(
        "Resulting SKILL.md has invalid frontmatter: {}. The YAML block at the top must be preserved.",
        parsed.error()));
  }
  std::string name(unicode_text::trim(parsed->meta.name));
  if (name != *dir) {
    return fail(fmt::format(
        "Cannot change skill name via edit_file (frontmatter `name: \"{}\"` would desync from directory name \"{}\"). "
        "To rename, delete_file the old path and write_file at the new path.",
        name, *dir));
  }
  auto again = fs_safe::read_file_to_string_safe(path, std::nullopt, roots);
  if (!again || *again.value != before) return fail(changed_text(shown));
  auto saved = ft::save_voice_assistant_skill(path, *dir, parsed->meta.description, parsed->body, true);
  if (!saved) return std::unexpected(saved.error());
  ft::emit_quietly(context, ft::kSkillsChanged);
  std::string message =
      saved->turned_off
          ? fmt::format("Skill '{}' edited. Its content changed, so it is now DISABLED for safety; tell the user to "
                        "review it and enable it again in the \u6280\u80fd page.",
                        *dir)
          : fmt::format("Skill '{}' edited (enabled={}).", *dir, saved->enabled);
  return ft::message_result(shown, std::move(message));
}

// A memory edit waits for the user as a write does; it applies to what the
// model last asked for there (a change still held), else to the file.
Result<ToolResult> edit_memory(const fs::path& path, const std::string& shown, std::string_view old_text,
                               std::string_view new_text, const types::ToolContext& context) {
  auto relative = ft::memory_relative(path, context);
  if (!relative) return fail(fmt::format("Cannot edit path: {}", shown));
  auto held = ft::run_blocking([&] { return memory::held_changes::held_for(context.data_dir, *relative); });
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(held->error());
  std::string before;
  bool creates = false;
  if (const auto& change = **held) {
    if (change->action == memory::held_changes::Action::Delete) return fail(fmt::format("File not found: {}", shown));
    before = change->text;
    creates = change->creates;
  } else {
    auto read =
        read_for_edit(path, shown, context.data_dir, fs_safe::sandbox_roots(context.data_dir), context.file_race);
    if (!read) return std::unexpected(read.error());
    before = std::move(*read);
  }
  auto after = replace_once(before, shown, old_text, new_text);
  if (!after) return std::unexpected(after.error());
  return ft::hold_memory_change(context, shown, *relative, false, std::move(*after), creates,
                                fmt::format("The edit of {}", shown));
}

Result<ToolResult> edit_config(const std::string& field, const nlohmann::json& value,
                               const types::ToolContext& context) {
  const auto& allowed = allowed_config_fields();
  if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
    return fail(fmt::format("Config field '{}' is not editable. Allowed fields: {}", field, joined_fields()));
  }
  const auto& host = context.app.tools;
  if (!host || !host->edit_config) return fail("Config editing is not available in this run");
  if (auto edited = host->edit_config(field, value); !edited) return std::unexpected(edited.error());
  ToolResult result;
  result.title = "config";
  result.output = fmt::format("Config updated: {} = {}", field, value.dump());
  result.preview = fmt::format("Updated config: {}", field);
  return result;
}

}  // namespace

const std::vector<std::string>& allowed_config_fields() {
  static const std::vector<std::string> fields = {"ai.correction.enabled", "ai.correction.provider",
                                                  "ai.input_assistant.enabled", "language"};
  return fields;
}

Result<ToolResult> replace_once_in_file(const fs::path& path, const std::string& shown, std::string_view old_text,
                                        std::string_view new_text, const fs::path& data_dir,
                                        const std::vector<fs::path>& roots, const fs_safe::RaceHook& race,
                                        const fs_safe::PlaceCheck& check) {
  auto read = read_for_edit(path, shown, data_dir, roots, race);
  if (!read) return std::unexpected(read.error());
  const std::string& before = *read;
  auto replaced = replace_once(before, shown, old_text, new_text);
  if (!replaced) return std::unexpected(replaced.error());
  const std::string& after = *replaced;
  // Read again just before the write: an edit never overwrites a change made
  // after its read.
  auto written = ft::run_blocking([&]() -> Result<fs_safe::Safe<fs::path>> {
    auto again = fs_safe::read_file_to_string_safe(path, kMaxEditBytes, roots, race);
    if (!again || *again.value != before) return fail(changed_text(shown));
    return fs_safe::write_file_safe(path, after, roots, race, check);
  });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(written->error());
  if ((*written)->error) {
    const auto& error = *(*written)->error;
    if (error.kind == Kind::Symlink) {
      return fail(fmt::format(
          "Symlink blocked during write: {}. Should not happen after read succeeded (concurrent swap?).", shown));
    }
    if (error.kind == Kind::Refused) return fail(error.detail);
    return fail(fmt::format("Failed to write file: {}", error.message()));
  }
  ToolResult result;
  result.title = shown;
  result.output = fmt::format("File edited successfully: {} (1 replacement made)", shown);
  result.preview = fmt::format("Edited {}", shown);
  return result;
}

types::ToolDefinition EditFileTool::definition() const {
  using types::ToolParameterSchema;
  return {std::string(name()), description(),
          tool_schema::object(
              {{"path", ToolParameterSchema::string("Absolute path, ~/..., relative path (resolved to $HOME), "
                                                    "memory/..., skills/voice_assistant/<name>/SKILL.md, or 'config' "
                                                    "for app configuration")},
               {"old_text", ToolParameterSchema::string(
                                "Exact raw file content to replace. Required for file editing. Must be unique in the "
                                "original file and must not include truncation notices or other non-file text.")},
               {"new_text", ToolParameterSchema::string("Replacement text (required for file editing, not for config)")},
               {"field", ToolParameterSchema::string(
                             "Config field path to edit (required for config editing, e.g. 'ai.correction.enabled')")},
               {"value", ToolParameterSchema::string("New value for the config field (required for config editing)")}},
              {"path"})};
}

std::optional<types::OutsideAction> EditFileTool::outside_action(const nlohmann::json& arguments,
                                                                 const types::ToolContext& context) const {
  return ft::host_file_change(arguments, context, "edit", kHostLocked);
}

Result<ToolResult> EditFileTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                         std::stop_token) const {
  const std::string* path_arg = ft::string_argument(arguments, "path");
  if (!path_arg) return fail("Missing required parameter: path");
  auto resolved = path_utils::resolve_path(*path_arg, context.data_dir, true);
  if (!resolved) return fail(resolved.error().display());
  namespace r = path_utils::resolved;
  auto texts = [&](const char* what) -> Result<std::pair<std::string, std::string>> {
    const std::string* old_text = ft::string_argument(arguments, "old_text");
    if (!old_text) return fail(fmt::format("Missing required parameter 'old_text' for {} editing", what));
    const std::string* new_text = ft::string_argument(arguments, "new_text");
    if (!new_text) return fail(fmt::format("Missing required parameter 'new_text' for {} editing", what));
    return std::pair{*old_text, *new_text};
  };
  if (auto* memory = std::get_if<r::Memory>(&*resolved)) {
    if (!memory_writable_) return fail(std::string(ft::kMemoryReadOnly));
    if (path_utils::is_memory_system_path(memory->path, context.data_dir)) return fail(std::string(kSystemPath));
    std::string name = ft::last_component(memory->path);
    if (name == "user.md" || name == "preference.md") return fail(std::string(kRetired));
    auto pair = texts("file");
    if (!pair) return std::unexpected(pair.error());
    return edit_memory(memory->path, *path_arg, pair->first, pair->second, context);
  }
  if (auto* host = std::get_if<r::Host>(&*resolved)) {
    if (auto gate = ft::check_host_gate(context, kHostLocked); !gate) return std::unexpected(gate.error());
    if (auto guarded = ft::check_protected_host_path(host->path, context.data_dir); !guarded) return std::unexpected(guarded.error());
    auto pair = texts("file");
    if (!pair) return std::unexpected(pair.error());
    return replace_once_in_file(host->path, *path_arg, pair->first, pair->second, context.data_dir, {},
                                context.file_race, ft::protected_place_check(context.data_dir));
  }
  if (auto* skill = std::get_if<r::Skills>(&*resolved)) {
    auto pair = texts("skill");
    if (!pair) return std::unexpected(pair.error());
    return edit_skill(skill->path, *path_arg, pair->first, pair->second, context);
  }
  if (std::holds_alternative<r::Config>(*resolved)) {
    const std::string* field = ft::string_argument(arguments, "field");
    if (!field) return fail("Missing required parameter 'field' for config editing");
    if (!arguments.contains("value")) return fail("Missing required parameter 'value' for config editing");
    return edit_config(*field, arguments["value"], context);
  }
  return fail(fmt::format("Cannot edit path: {}", *path_arg));
}

}  // namespace agent::tools::edit_file
