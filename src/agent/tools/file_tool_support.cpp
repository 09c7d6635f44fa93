#include "agent/tools/file_tool_support.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "agent/approval.hpp"
#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "base/unicode_text.hpp"
#include "config/skills/parser.hpp"
#include "config/skills/storage.hpp"
#include "memory/held_changes.hpp"
#include "platform/shell.hpp"

namespace agent::tools::file_tool {
namespace {

namespace fs = std::filesystem;
using config::skills::SkillScope;

constexpr std::size_t kExcerptBytes = 800;

std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The folders whose files the desktop starts or lists as programs.
std::vector<fs::path> launcher_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  // Both the folders the environment names and the default ones: another
  // session of the same user may start without those variables.
  if (auto config_home = env_dir("XDG_CONFIG_HOME")) dirs.push_back(*config_home / "autostart");
  if (auto data_home = env_dir("XDG_DATA_HOME")) dirs.push_back(*data_home / "applications");
  if (home) {
    dirs.push_back(*home / ".config" / "autostart");
    dirs.push_back(*home / ".local" / "share" / "applications");
  }
  auto split = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::string text = (value && *value) ? value : fallback;
    std::vector<fs::path> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  for (const auto& dir : split("XDG_CONFIG_DIRS", "/etc/xdg")) dirs.push_back(dir / "autostart");
  for (const auto& dir : split("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) dirs.push_back(dir / "applications");
  return dirs;
}

// A dot-file or dot-folder directly in the home folder, or anything in ~/.ssh.
bool hidden_in_home(const fs::path& path, const fs::path& home) {
  if (!path_utils::is_path_within(path, home)) return false;
  fs::path rel = path.lexically_relative(home);
  if (rel.empty() || rel == ".") return false;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  if (parts.front() == ".ssh") return true;
  return parts.size() == 1 && parts.front().string().starts_with('.');
}

}  // namespace

types::ToolResult message_result(std::string title, std::string message) {
  types::ToolResult result;
  result.title = std::move(title);
  result.preview = message;
  result.output = std::move(message);
  return result;
}

const std::string* string_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Status check_protected_host_path(const fs::path& path, const fs::path& data_dir) {
  using read_policy::spellings;
  std::vector<fs::path> targets = spellings(path);
  auto home = path_utils::home_dir();
  std::vector<fs::path> homes = home ? spellings(*home) : std::vector<fs::path>{};
  std::vector<fs::path> launchers;
  for (const auto& dir : launcher_dirs(home)) {
    for (auto& spelling : spellings(dir)) launchers.push_back(std::move(spelling));
  }
  if (!data_dir.empty()) {
    for (auto& spelling : spellings(data_dir)) launchers.push_back(std::move(spelling));
  }
  for (const auto& target : targets) {
    bool hidden = false;
    for (const auto& h : homes) hidden = hidden || hidden_in_home(target, h);
    bool launcher = false;
    for (const auto& dir : launchers) launcher = launcher || path_utils::is_path_within(target, dir);
    if (hidden || launcher) {
      return fail(fmt::format(
          "Protected host path: {}. Hidden files and folders in the home folder, ~/.ssh, the autostart and "
          "desktop-entry folders and the app's own data folder are never changed by the Agent. Explain to the user; "
          "do not use shell to bypass.",
          path.string()));
    }
  }
  // Where the keys are is changed no more than it is read.
  if (read_policy::place_of(path, data_dir) == read_policy::Place::Protected)
    return fail(std::string(read_policy::kProtectedText));
  return {};
}

fs_safe::PlaceCheck protected_place_check(fs::path data_dir) {
  return [data_dir = std::move(data_dir)](const fs::path& at) { return check_protected_host_path(at, data_dir); };
}

std::optional<types::OutsideAction> host_file_change(const nlohmann::json& arguments,
                                                     const types::ToolContext& context, std::string_view verb,
                                                     std::string_view locked_text) {
  const std::string* path = string_argument(arguments, "path");
  if (!path) return std::nullopt;
  auto resolved = path_utils::resolve_path(*path, context.data_dir, true);
  if (!resolved) return std::nullopt;
  const auto* host = std::get_if<path_utils::resolved::Host>(&*resolved);
  if (!host || !check_host_gate(context, locked_text) || !check_protected_host_path(host->path, context.data_dir))
    return std::nullopt;
  // The place the change lands, links on the way resolved: the user is shown
  // where it goes, and an allowed change is compared with it again.
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(host->path.parent_path(), ec);
  const fs::path place = ec ? host->path : folder / host->path.filename();
  return types::OutsideAction{types::ActionKind::HostFileChange, std::string(verb), place.string()};
}

Status check_host_gate(const types::ToolContext& context, std::string_view locked_text) {
  if (!context.enforce_transcript_gates) return {};
  if (path_utils::transcript_references_host_file(context.user_command.value_or(""))) return {};
  return fail(std::string(locked_text));
}

void emit_quietly(const types::ToolContext& context, std::string_view event) {
  if (context.app.shell == nullptr) return;
  (void)context.app.shell->emit(event, nlohmann::json::object());
}

std::string last_component(const fs::path& path) {
  std::string name = path.filename().string();
  return unicode_text::is_valid_utf8(name) ? name : std::string();
}

std::size_t char_count(std::string_view text) { return unicode_text::count_chars(text); }

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(unicode_text::prefix_chars(text, count));
}

std::string file_excerpt(std::string_view text) {
  return unicode_text::cut_bytes(text, kExcerptBytes, "\n... (truncated)");
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return char_count(text) + 1;
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string replace_first(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += replacement;
  out += text.substr(at + needle.size());
  return out;
}

Result<types::ToolResult> hold_memory_change(const types::ToolContext& context, std::string title,
                                             std::string memory_path, bool deletes, std::string text, bool creates,
                                             std::string_view what) {
  namespace held = memory::held_changes;
  held::HeldChange change;
  change.path = std::move(memory_path);
  change.action = deletes ? held::Action::Delete : held::Action::Write;
  const std::size_t chars = char_count(text);
  change.text = std::move(text);
  change.creates = creates;
  if (context.approval) change.by = context.approval->surface == approval::Surface::ChatPage ? "chat" : "voice_assistant";
  auto held_change = run_blocking([&] { return held::hold(context.data_dir, std::move(change)); });
  if (!held_change) return std::unexpected(held_change.error());
  if (!*held_change) return std::unexpected(held_change->error());
  emit_quietly(context, kMemoryChanged);
  std::string message =
      deletes ? fmt::format("{} is held for the user's review: it stays until the user accepts its deletion on the "
                            "Memory page. Tell the user it is waiting there.",
                            what)
              : fmt::format("{} ({} chars) is held for the user's review: it takes effect only once the user accepts "
                            "it on the Memory page. Tell the user it is waiting there.",
                            what, chars);
  return message_result(std::move(title), std::move(message));
}

std::optional<std::string> memory_relative(const fs::path& path, const types::ToolContext& context) {
  const fs::path memory = context.data_dir / "memory";
  if (!path_utils::is_path_within(path, memory)) return std::nullopt;
  fs::path rel = path.lexically_normal().lexically_relative(memory.lexically_normal());
  if (rel.empty() || rel == ".") return std::nullopt;
  std::string text = rel.generic_string();
  if (!unicode_text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<bool> voice_assistant_skill_enabled(std::string_view name) {
  auto states = config::skills::storage::load_skill_states();
  if (!states) return std::unexpected(states.error());
  auto it = states->find(config::skills::storage::state_key(name, SkillScope::VoiceAssistant));
  return it != states->end() && it->second.enabled;
}

Result<SkillSave> save_voice_assistant_skill(const fs::path& skill_file, std::string_view name,
                                             std::string_view description, std::string_view body, bool exists) {
  SkillSave save;
  if (exists) {
    auto enabled = voice_assistant_skill_enabled(name);
    if (!enabled) return std::unexpected(enabled.error());
    save.enabled = *enabled;
    if (save.enabled) {
      auto before = fs_safe::read_file_to_string_safe(skill_file);
      auto parsed = before ? config::skills::parser::parse_skill_file(*before)
                           : Result<config::skills::parser::ParsedSkill>(std::unexpected(std::string()));
      bool same = parsed && parsed->meta.description == description && parsed->body == body;
      if (!same) {
        save.enabled = false;
        save.turned_off = true;
      }
    }
  }
  config::skills::SkillEntry entry;
  entry.name = std::string(name);
  entry.description = std::string(description);
  entry.content = std::string(body);
  entry.scope = SkillScope::VoiceAssistant;
  entry.enabled = save.enabled;
  entry.source = config::skills::SkillSource::User;
  auto saved = config::skills::storage::save_skill(
      entry, exists ? std::optional<std::string>(std::string(name)) : std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  return save;
}

}  // namespace agent::tools::file_tool
