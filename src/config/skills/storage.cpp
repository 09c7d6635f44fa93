#include "config/skills/storage.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/parser.hpp"

namespace config::skills::storage {

namespace {

constexpr std::string_view kSkillsFolder = "skills";
constexpr std::string_view kStateFile = "skills-state.json";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::array<SkillScope, 2> kScopes = {SkillScope::VoiceInput, SkillScope::VoiceAssistant};

std::filesystem::path state_path(const std::filesystem::path& config_dir) {
  return config_dir / kSkillsFolder / kStateFile;
}

// Everything of the store is reached from the configuration directory
// without following a link: these name it below that directory.
std::filesystem::path state_relative() { return std::filesystem::path(std::string(kSkillsFolder)) / kStateFile; }
std::filesystem::path folder_relative(SkillScope scope, std::string_view name) {
  return std::filesystem::path(std::string(kSkillsFolder)) / std::string(scope_name(scope)) / std::string(name);
}

Status write_beneath(const std::filesystem::path& config_dir, const std::filesystem::path& relative,
                     std::string_view data) {
  if (auto made = fs_util::make_dirs_beneath(config_dir, relative.parent_path()); !made) return made;
  auto written = fs_util::write_beneath(config_dir, relative, data);
  if (!written) return fail(written.error().system_error);
  return {};
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when `path` itself (not what a link names) is a directory.
bool is_real_dir(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<SkillStates> parse_states(const std::string& text) {
  auto read = json_input::parse(text, json_input::crash_cut(json_input::kMemoryFile));
  if (!read || !read->is_object()) return fail("Failed to parse skills-state.json: not a JSON object");
  const nlohmann::json& doc = *read;
  SkillStates states;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) return fail(fmt::format("Failed to parse skills-state.json: entry {} is not an object", key));
    SkillState state;
    if (auto e = value.find("enabled"); e != value.end()) {
      if (!e->is_boolean()) return fail(fmt::format("Failed to parse skills-state.json: {}.enabled is not a boolean", key));
      state.enabled = e->get<bool>();
    }
    if (auto c = value.find("created_at"); c != value.end()) {
      if (!c->is_number_integer()) {
        return fail(fmt::format("Failed to parse skills-state.json: {}.created_at is not an integer", key));
      }
      state.created_at = c->get<std::int64_t>();
    }
    states.emplace(key, state);
  }
  return states;
}

// The skills folder and the scope's folder are folders, not links (or absent).
bool real_dirs_to(const std::filesystem::path& config_dir, SkillScope scope) {
  for (const auto& p : {config_dir / kSkillsFolder, scope_dir(config_dir, scope)}) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Every read-modify-write of the store holds the lock of its own folder,
// so that page commands and tools never lose each other's changes. A store
// without a folder has nothing to guard yet: a writer makes the folder
// first. Where the folder cannot be opened (a link), nothing is locked and
// the store's own steps fail as they always did.
class StoreLock {
 public:
  StoreLock(const std::filesystem::path& config_dir, bool make_folder) {
    if (make_folder) (void)fs_util::make_dirs_beneath(config_dir, std::string(kSkillsFolder));
    folder_ = fs_util::lock_folder_beneath(config_dir, std::string(kSkillsFolder));
  }

 private:
  std::optional<fs_util::UniqueFd> folder_;  // closing it lets go
};

// A free name beside the state file for keeping an unreadable one:
// "skills-state.json.corrupt-<UTC time>".
std::filesystem::path aside_name(const std::filesystem::path& path) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path.filename().string() + ".corrupt-" + stamp;
  std::filesystem::path target = path.parent_path() / base;
  for (int n = 2; exists_no_follow(target); ++n) target = path.parent_path() / fmt::format("{}-{}", base, n);
  return target;
}

Status write_states(const std::filesystem::path& config_dir, const SkillStates& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, state] : states) {
    doc[key] = {{"enabled", state.enabled}, {"created_at", state.created_at}};
  }
  if (auto written = write_beneath(config_dir, state_relative(), doc.dump(2)); !written) {
    return fail(fmt::format("Failed to write skills-state.json: {}", written.error()));
  }
  return {};
}

// The user skills' folders of one scope that hold a skill of ours.
std::vector<std::string> skill_folders(const std::filesystem::path& config_dir, SkillScope scope) {
  std::vector<std::string> out;
  std::filesystem::path dir = scope_dir(config_dir, scope);
  if (!is_real_dir(dir)) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') || !validate_skill_name(name) || !is_real_dir(it->path())) continue;
    if (builtin::is_builtin_skill(name, scope)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The states, with the store's lock held. A file that cannot be read would
// otherwise fail every later change and show every skill disabled: it is
// kept aside and the states rebuilt from the skills on disk, as new skills.
Result<SkillStates> load_states_locked(const std::filesystem::path& config_dir) {
  std::filesystem::path path = state_path(config_dir);
  auto text = fs_util::read_beneath_if_exists(config_dir, state_relative(), json_input::kMemoryFile.max_bytes);
  if (text && !*text) return SkillStates{};
  Result<SkillStates> parsed =
      text ? parse_states(**text) : fail(fmt::format("Failed to read skills-state.json: {}", text.error()));
  if (parsed) return parsed;
  std::filesystem::path target = aside_name(path);
  auto folder = fs_util::open_beneath(config_dir, std::string(kSkillsFolder), O_RDONLY | O_DIRECTORY);
  if (!folder || ::renameat(folder->get(), std::string(kStateFile).c_str(), folder->get(),
                            target.filename().c_str()) != 0) {
    logging::error("[Skills] {}; the file could not be moved aside: {}", parsed.error(),
                   folder ? std::strerror(errno) : folder.error());
    return parsed;
  }
  SkillStates rebuilt;
  const std::int64_t created = now_ms();
  for (SkillScope scope : kScopes) {
    for (const auto& name : skill_folders(config_dir, scope)) rebuilt[state_key(name, scope)] = {created, false};
  }
  logging::warn("[Skills] {}; moved it to {} and rebuilt the states of {} skill(s) on disk", parsed.error(),
                target.string(), rebuilt.size());
  if (auto saved = write_states(config_dir, rebuilt); !saved) logging::warn("[Skills] {}", saved.error());
  return rebuilt;
}

struct UserSkill {
  SkillEntry entry;
  std::int64_t order_key = 0;
};

// The user skills of one scope, by folder name.
void load_scope(const std::filesystem::path& config_dir, SkillScope scope, const SkillStates& states,
                std::vector<UserSkill>& out) {
  std::filesystem::path dir = scope_dir(config_dir, scope);
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::string name = folder.filename().string();
    if (name.starts_with('.') || !validate_skill_name(name) || !is_real_dir(folder)) continue;
    if (builtin::is_builtin_skill(name, scope)) {
      logging::warn("[Skills] Skipped user skill '{}': the name belongs to a built-in skill", name);
      continue;
    }
    auto text = fs_util::read_beneath_if_exists(config_dir, folder_relative(scope, name) / kSkillFile,
                                                json_input::kMemoryFile.max_bytes);
    if (!text) {
      logging::warn("[Skills] Skipped skill '{}': {}", name, text.error());
      continue;
    }
    if (!*text) continue;
    auto parsed = parser::parse_skill_file(**text);
    if (!parsed) {
      logging::warn("[Skills] Skipped skill '{}': {}", name, parsed.error());
      continue;
    }
    auto state = states.find(state_key(name, scope));
    UserSkill skill;
    skill.entry = {name,  std::move(parsed->meta.description), std::move(parsed->body), scope,
                   state != states.end() && state->second.enabled, SkillSource::User};
    skill.order_key = state != states.end() ? state->second.created_at : 0;
    out.push_back(std::move(skill));
  }
}

}  // namespace

std::string state_key(std::string_view name, SkillScope scope) {
  return fmt::format("{}/{}", scope_name(scope), name);
}

std::filesystem::path scope_dir(const std::filesystem::path& config_dir, SkillScope scope) {
  return config_dir / kSkillsFolder / scope_name(scope);
}

Result<SkillStates> load_skill_states() {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  StoreLock lock(*dir, false);
  return load_states_locked(*dir);
}

Status save_skill_states(const SkillStates& states) {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  StoreLock lock(*dir, true);
  return write_states(*dir, states);
}

std::vector<SkillEntry> load_all_skills() {
  SkillStates states;
  if (auto loaded = load_skill_states()) {
    states = std::move(*loaded);
  } else {
    logging::warn("[Skills] {}", loaded.error());
  }
  std::vector<SkillEntry> out = builtin::builtin_skills();
  for (auto& skill : out) {
    if (builtin::is_hidden_builtin(skill.name)) {
      skill.enabled = true;
    } else if (auto state = states.find(state_key(skill.name, skill.scope)); state != states.end()) {
      skill.enabled = state->second.enabled;
    }
  }
  auto dir = get_config_dir();
  if (!dir) {
    logging::warn("[Skills] User skills not loaded: {}", dir.error());
    return out;
  }
  std::vector<UserSkill> user;
  for (SkillScope scope : kScopes) load_scope(*dir, scope, states, user);
  std::stable_sort(user.begin(), user.end(),
                   [](const UserSkill& a, const UserSkill& b) { return a.order_key < b.order_key; });
  for (auto& skill : user) out.push_back(std::move(skill.entry));
  return out;
}

Status save_skill(const SkillEntry& skill, const std::optional<std::string>& previous_name) {
  if (skill.scope == SkillScope::VoiceInput && !builtin::is_builtin_skill(skill.name, SkillScope::VoiceInput)) {
    return fail("直接说不支持自定义技能");
  }
  if (auto valid = validate_skill_name(skill.name); !valid) return valid;
  if (builtin::is_builtin_skill(skill.name, skill.scope)) {
    return fail(fmt::format("「{}」是内置技能名称，不能使用", skill.name));
  }
  bool renaming = previous_name && *previous_name != skill.name;
  // The previous name becomes a path too; it must be a skill name as well.
  if (renaming) {
    if (auto valid = validate_skill_name(*previous_name); !valid) return valid;
  }
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  StoreLock lock(*dir, true);
  std::filesystem::path folder = scope_dir(*dir, skill.scope) / skill.name;
  if (exists_no_follow(folder)) {
    if (!previous_name) return fail(fmt::format("Skill '{}' already exists in this scope", skill.name));
    if (renaming) return fail(fmt::format("Cannot rename: skill '{}' already exists", skill.name));
  }
  if (auto made = fs_util::make_dirs_beneath(*dir, folder_relative(skill.scope, skill.name)); !made) {
    return fail(fmt::format("Failed to create skill directory: {}", made.error()));
  }
  std::string file = parser::serialize_skill_file({skill.name, skill.description}, skill.content);
  if (auto written = write_beneath(*dir, folder_relative(skill.scope, skill.name) / kSkillFile, file); !written) {
    return fail(fmt::format("Failed to write SKILL.md: {}", written.error()));
  }
  auto states = load_states_locked(*dir);
  if (!states) return fail(states.error());
  std::string key = state_key(skill.name, skill.scope);
  std::optional<SkillState> earlier;
  if (auto found = states->find(key); found != states->end()) earlier = found->second;
  if (renaming) {
    std::string old_key = state_key(*previous_name, skill.scope);
    if (auto found = states->find(old_key); found != states->end()) {
      if (!earlier) earlier = found->second;
      states->erase(found);
    }
  }
  (*states)[key] = SkillState{earlier ? earlier->created_at : now_ms(), skill.enabled};
  if (auto saved = write_states(*dir, *states); !saved) return saved;
  if (renaming) {
    // Reached without following a link, whatever the folders became since.
    if (auto removed = fs_util::remove_tree_beneath(*dir, folder_relative(skill.scope, *previous_name)); !removed) {
      logging::warn("[Skills] Failed to remove the renamed skill's old directory: {}", removed.error());
    }
  }
  logging::info("Saved skill '{}' to {}", skill.name, folder.string());
  return {};
}

Status delete_skill(std::string_view name, SkillScope scope) {
  if (auto valid = validate_skill_name(name); !valid) return valid;
  if (builtin::is_builtin_skill(name, scope)) return fail(fmt::format("「{}」是内置技能，不能删除", name));
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  StoreLock lock(*dir, false);
  // Through a linked folder the removal would reach outside the store.
  if (!real_dirs_to(*dir, scope)) return fail("Failed to delete skill directory: the skills folder is a link");
  // Removed through the folders as opened now, never through a link put in
  // place after the check above.
  if (auto removed = fs_util::remove_tree_beneath(*dir, folder_relative(scope, name)); !removed) {
    return fail(fmt::format("Failed to delete skill directory: {}", removed.error()));
  }
  auto states = load_states_locked(*dir);
  if (!states) return fail(states.error());
  if (states->erase(state_key(name, scope)) > 0) {
    if (auto saved = write_states(*dir, *states); !saved) return saved;
  }
  logging::info("Deleted skill '{}' from scope {}", name, scope_name(scope));
  return {};
}

Status toggle_skill_state(std::string_view name, SkillScope scope, bool enabled) {
  if (builtin::is_hidden_builtin(name)) return fail(fmt::format("「{}」是默认技能，不能切换状态", name));
  // The name becomes a key of the state file, which must stay small.
  if (auto valid = validate_skill_name(name); !valid) return valid;
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  StoreLock lock(*dir, true);
  auto states = load_states_locked(*dir);
  if (!states) return fail(states.error());
  (*states)[state_key(name, scope)].enabled = enabled;
  return write_states(*dir, *states);
}

}  // namespace config::skills::storage
