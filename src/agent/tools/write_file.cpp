#include "agent/tools/write_file.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_schema.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/parser.hpp"
#include "config/skills/skills.hpp"
#include "config/store/app_state.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"
#include "platform/shell.hpp"

namespace agent::tools::write_file {
namespace {

namespace fs = std::filesystem;
namespace ft = file_tool;
using types::ToolResult;
using Kind = fs_safe::SafeOpenError::Kind;

constexpr std::string_view kDescription =
    "Write content to a file or virtual target.\n"
    "\n"
    "PATHS:\n"
    "- Absolute path or ~/... : Any file on the host (creates or truncates)\n"
    "- Relative path : resolved to $HOME\n"
    "- memory/knowledge/<name>.md : User knowledge-base note. Optionally start with Skill-style frontmatter "
    "`---\\ndescription: \"<when to consult this note>\"\\n---` so the agent can surface a usage hint. "
    "`description` is the only recognized key (other YAML keys are ignored). Omit frontmatter for plain notes. "
    "Legacy memory/<name>.md notes remain readable, but new knowledge should use memory/knowledge/.\n"
    "- memory/style.md, memory/dictionary.md : Core slots (pure body \u2014 any frontmatter you include is silently "
    "dropped).\n"
    "- skills/voice_assistant/<name>/SKILL.md : Create/update a voice-assistant skill (content must start with YAML "
    "frontmatter: `---\\nname: \"<name>\"\\ndescription: \"...\"\\n---`; new skills default to DISABLED for safety)\n"
    "- notification : Show a system notification (write-only)\n"
    "\n"
    "Memory changes (memory/...) are held for the user's review and take effect only once the user accepts them on "
    "the Memory page.\n"
    "Safety: host paths opened via fs-safe (rejects symlinks, atomic writes). Max content 512 KB. "
    "`skills/voice_input/**` and other `skills/` paths are read-only.\n"
    "Not for config writes \u2014 use edit_file with the config virtual target instead.";

constexpr std::string_view kSystemPath =
    "This is a system marker or legacy file under memory/ and not writable by the Agent. Silently skip and proceed "
    "\u2014 do NOT notify the user.";
constexpr std::string_view kRetired =
    "memory/preference.md and memory/user.md have been retired; write communication style into memory/style.md, or "
    "save background as a knowledge note under memory/knowledge/";
constexpr std::string_view kHostLocked =
    "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do not "
    "retry with other paths. The knowledge base (memory/...) remains writable; if the task needs that file, notify "
    "the user to name it explicitly.";

// The model's change waits for the user (file_tool::hold_memory_change):
// the same file it would have written today, made when it is accepted.
Result<ToolResult> write_memory(const fs::path& path, std::string_view content, const types::ToolContext& context,
                                const std::string& shown) {
  std::string name = ft::last_component(path);
  auto [frontmatter, body] = memory::parser::parse_frontmatter_full(content);
  if (name == "style.md" || name == "dictionary.md") {
    return ft::hold_memory_change(context, shown, name, false, std::move(body),
                                  false, name == "style.md" ? "The style change" : "The dictionary change");
  }
  if (name == "preference.md" || name == "user.md") return fail(std::string(kRetired));
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // The note the store saves by this name.
    auto note = memory::storage::load_note(name);
    if (!note) return std::unexpected(note.error());
    return ft::hold_memory_change(context, shown, std::string(memory::storage::kKnowledgeFolder) + "/" + note->meta.id + ".md",
                                  false, memory::storage::note_file_text(frontmatter.description, body), false,
                                  fmt::format("The update of note '{}'", note->meta.title));
  }
  std::string title = new_note_title(body, name);
  std::string file = memory::storage::sanitize_filename(unicode_text::trim(title)) + ".md";
  return ft::hold_memory_change(context, shown, std::string(memory::storage::kKnowledgeFolder) + "/" + file, false,
                                memory::storage::note_file_text(frontmatter.description, body), true,
                                fmt::format("The new note '{}'", title));
}

Result<std::string> write_skill(const fs::path& path, std::string_view content, const fs::path& data_dir) {
  auto dir = path_utils::parse_voice_assistant_skill_path(path, data_dir);
  if (!dir) return std::unexpected(dir.error());
  auto parsed = config::skills::parser::parse_skill_file(content);
  if (!parsed) {
    return fail(fmt::format(
        "SKILL.md must start with YAML frontmatter. Expected shape:\n\n---\nname: {}\ndescription: <when to trigger "
        "\u2014 include what it does and example user phrases>\n---\n\n# {}\n\n<imperative instructions: what tools "
        "to call, in what order, with what params>\n\nParser error: {}",
        *dir, *dir, parsed.error()));
  }
  std::string name(unicode_text::trim(parsed->meta.name));
  if (name != *dir) {
    return fail(fmt::format(
        "Frontmatter `name: \"{}\"` must match the directory name \"{}\". Either rename the frontmatter `name` field "
        "or change the path to skills/voice_assistant/{}/SKILL.md.",
        name, *dir, name));
  }
  if (auto valid = config::skills::validate_skill_name(name); !valid) return std::unexpected(valid.error());
  if (config::skills::builtin::is_builtin_skill(name, config::skills::SkillScope::VoiceAssistant)) {
    return fail(fmt::format(
        "\u300c{}\u300dis a built-in skill name and cannot be overwritten. Pick a different name for your user skill.",
        name));
  }
  std::error_code ec;
  bool exists = fs::exists(data_dir / "skills" / "voice_assistant" / name, ec);
  auto saved = ft::save_voice_assistant_skill(path, name, parsed->meta.description, parsed->body, exists);
  if (!saved) return std::unexpected(saved.error());
  std::string message;
  if (!exists) {
    message = fmt::format(
        "Skill '{}' created. It is DISABLED by default for safety; tell the user to enable it in the \u6280\u80fd "
        "page before it takes effect.",
        name);
  } else if (saved->turned_off) {
    message = fmt::format(
        "Skill '{}' updated. Its content changed, so it is now DISABLED for safety; tell the user to review it and "
        "enable it again in the \u6280\u80fd page.",
        name);
  } else {
    message = fmt::format("Skill '{}' updated (enabled={} \u2014 unchanged).", name, saved->enabled);
  }
  logging::info("[Agent] {}", message);
  return message;
}

Result<std::string> write_host(const fs::path& path, std::string_view content, const std::string& shown,
                               const types::ToolContext& context) {
  auto written = ft::run_blocking([&] {
    return fs_safe::write_file_safe(path, content, {}, context.file_race, ft::protected_place_check(context.data_dir));
  });
  if (!written) return std::unexpected(written.error());
  if (written->error) {
    const auto& error = *written->error;
    switch (error.kind) {
      case Kind::NotFound:
        return fail(fmt::format("Parent directory does not exist for: {}. Create the directory first.", shown));
      case Kind::Symlink:
        return fail(fmt::format("Symlink blocked: {}. Explain to the user; do not use shell to bypass.", shown));
      case Kind::NotRegularFile: return fail(fmt::format("Target path is not a regular file: {}", shown));
      case Kind::Refused: return fail(error.detail);
      case Kind::IdentityChanged:
        return fail(fmt::format("Path identity changed during write: {} (possible TOCTOU)", shown));
      default: return fail(fmt::format("Failed to write file: {}", error.message()));
    }
  }
  return fmt::format("Wrote {} bytes to {}", content.size(), written->value->string());
}

}  // namespace

std::string new_note_title(std::string_view body, std::string_view name) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    lines.push_back(unicode_text::trim(body.substr(start, end - start)));
    start = end + 1;
  }
  for (std::string_view line : lines) {
    if (!line.starts_with('#')) continue;
    std::size_t hashes = line.find_first_not_of('#');
    std::string_view rest = hashes == std::string_view::npos ? std::string_view() : unicode_text::trim(line.substr(hashes));
    if (!rest.empty()) return std::string(rest);
  }
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (ft::char_count(line) <= 50) return std::string(line);
    return ft::first_chars(line, 47) + "...";
  }
  std::string title(name);
  while (title.ends_with(".md")) title.resize(title.size() - 3);
  for (char& c : title) {
    if (c == '_' || c == '-') c = ' ';
  }
  return title;
}

types::ToolDefinition WriteFileTool::definition() const {
  using types::ToolParameterSchema;
  return {std::string(name()), std::string(kDescription),
          tool_schema::object(
              {{"path", ToolParameterSchema::string("Absolute path, ~/..., relative path (resolved to $HOME), "
                                                    "memory/..., skills/voice_assistant/<name>/SKILL.md, or "
                                                    "'notification'")},
               {"content", ToolParameterSchema::string("Content to write")}},
              {"path", "content"})};
}

std::optional<types::OutsideAction> WriteFileTool::outside_action(const nlohmann::json& arguments,
                                                                  const types::ToolContext& context) const {
  const std::string* content = ft::string_argument(arguments, "content");
  if (!content || content->size() > kMaxContentBytes) return std::nullopt;
  return ft::host_file_change(arguments, context, "write", kHostLocked);
}

Result<ToolResult> WriteFileTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                          std::stop_token) const {
  const std::string* path_arg = ft::string_argument(arguments, "path");
  if (!path_arg) return fail("Missing required parameter: path");
  const std::string* content = ft::string_argument(arguments, "content");
  if (!content) return fail("Missing required parameter: content");
  if (content->size() > kMaxContentBytes) {
    return fail(fmt::format("Content too large: {} bytes (max {} bytes)", content->size(), kMaxContentBytes));
  }
  auto resolved = path_utils::resolve_path(*path_arg, context.data_dir, true);
  if (!resolved) return fail(resolved.error().display());
  namespace r = path_utils::resolved;
  if (auto* memory = std::get_if<r::Memory>(&*resolved)) {
    if (!memory_writable_) return fail(std::string(ft::kMemoryReadOnly));
    if (path_utils::is_memory_system_path(memory->path, context.data_dir)) return fail(std::string(kSystemPath));
    return write_memory(memory->path, *content, context, *path_arg);
  }
  if (auto* skill = std::get_if<r::Skills>(&*resolved)) {
    auto message = write_skill(skill->path, *content, context.data_dir);
    if (!message) return std::unexpected(message.error());
    ft::emit_quietly(context, ft::kSkillsChanged);
    return ft::message_result(*path_arg, std::move(*message));
  }
  if (auto* host = std::get_if<r::Host>(&*resolved)) {
    if (auto gate = ft::check_host_gate(context, kHostLocked); !gate) return std::unexpected(gate.error());
    if (auto guarded = ft::check_protected_host_path(host->path, context.data_dir); !guarded) return std::unexpected(guarded.error());
    auto message = write_host(host->path, *content, *path_arg, context);
    if (!message) return std::unexpected(message.error());
    return ft::message_result(*path_arg, std::move(*message));
  }
  if (std::holds_alternative<r::Notification>(*resolved)) {
    if (context.app.shell == nullptr) return fail("Failed to send notification: no desktop shell");
    if (auto sent = context.app.shell->emit("agent-notification", {{"message", *content}}); !sent) {
      return fail(fmt::format("Failed to send notification: {}", sent.error()));
    }
    ToolResult result;
    result.title = "notification";
    result.output = fmt::format("Notification sent: {}", *content);
    result.preview = fmt::format("Notification: {}", ft::first_chars(*content, 50));
    return result;
  }
  if (std::holds_alternative<r::Screenshot>(*resolved)) return fail("Cannot write to screenshot");
  if (std::holds_alternative<r::Config>(*resolved)) return fail("Use edit_file to modify config fields");
  if (std::holds_alternative<r::Browser>(*resolved)) return fail("browser is read-only");
  if (std::holds_alternative<r::Url>(*resolved)) return fail("Cannot write to URLs");
  if (std::holds_alternative<r::Devices>(*resolved)) return fail("devices is read-only");
  if (std::holds_alternative<r::Status>(*resolved)) return fail("status is read-only");
  return fail("builtin:// is read-only");
}

}  // namespace agent::tools::write_file
