#include "agent/memory_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "agent/approval.hpp"
#include "agent/read_policy.hpp"
#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "memory/held_changes.hpp"
#include "memory/storage.hpp"
#include "platform/shell.hpp"

namespace agent::memory_watch {

namespace fs = std::filesystem;
using fs_util::UniqueFd;

// One watched name as it was: a plain file with its stamp (and, for the
// memory's, its text), or something else under the name (a link, a FIFO, a
// folder), which no reader takes for a note.
struct FileSeen {
  bool regular = false;
  fs_util::FileStamp stamp;
  mode_t mode = 0;
  nlink_t links = 0;
  std::optional<std::string> text;    // memory files: the bytes, when they could be read
  std::optional<std::string> digest;  // skill files: SHA-256, when small enough to read
};

struct Tree {
  std::int64_t read_at_ns = 0;
  bool memory_folder = false;     // memory/ was a folder of its own
  bool knowledge_folder = false;  // and memory/knowledge/
  std::map<std::string, FileSeen> memory;  // below memory/: "style.md", "knowledge/Plan.md"
  std::map<std::string, FileSeen> skills;  // below skills/: "voice_assistant/x/SKILL.md"
  std::optional<fs_util::FileStamp> states_stamp;
  std::map<std::string, bool> enabled;  // "scope/name": the skills in force
};

namespace {

constexpr std::size_t kMaxNames = 20000;       // names looked at in one folder
constexpr std::size_t kMaxSkillFiles = 4096;   // files of all the skills together
constexpr int kMaxSkillDepth = 4;              // folders below a skill's own
constexpr std::size_t kDigestBytes = 1u << 20; // a larger skill file is judged by its stamp
// A stamp newer than this before a reading may hide a second write in the
// same tick of a coarse file-system clock: such a file is read again.
constexpr std::int64_t kRacyNs = 2'000'000'000;
constexpr std::string_view kMemory = "memory";
constexpr std::string_view kKnowledge = "knowledge";
constexpr std::string_view kSkills = "skills";
constexpr std::string_view kStateFile = "skills-state.json";

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

UniqueFd open_folder(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, in no order, at most kMaxNames.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return out;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() >= kMaxNames) {
      logging::warn("[Agent] Watched folder holds more than {} names; the rest are not compared", kMaxNames);
      break;
    }
    out.push_back(std::move(name));
  }
  ::closedir(dir);
  return out;
}

std::optional<struct stat> stat_at(int folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

FileSeen seen_of(const struct stat& st) {
  FileSeen seen;
  seen.regular = S_ISREG(st.st_mode);
  seen.stamp = fs_util::stamp_of(st);
  seen.mode = st.st_mode;
  seen.links = st.st_nlink;
  return seen;
}

// The bytes of the plain file `name`, read without following a link or
// waiting on a FIFO; its stamp is the one of what was read. None when it is
// larger than `cap` or cannot be read.
std::optional<std::string> read_at(int folder, const std::string& name, std::size_t cap, FileSeen& seen) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  seen = seen_of(st);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > cap) return std::nullopt;
  }
  return bytes;
}

// What an earlier reading of the same name lends: its text or digest, when
// the file has not changed since (the same stamp, old enough to tell).
const FileSeen* still(const std::map<std::string, FileSeen>* earlier, std::int64_t earlier_read_at,
                      const std::string& key, const FileSeen& now) {
  if (earlier == nullptr) return nullptr;
  auto it = earlier->find(key);
  if (it == earlier->end() || !it->second.regular || !now.regular) return nullptr;
  const FileSeen& was = it->second;
  if (was.stamp != now.stamp || was.mode != now.mode || was.links != now.links) return nullptr;
  if (was.stamp.changed_ns + kRacyNs >= earlier_read_at || was.stamp.modified_ns + kRacyNs >= earlier_read_at) {
    return nullptr;
  }
  return &was;
}

bool watched_memory_name(std::string_view folder, const std::string& name) {
  if (folder.empty() && (name == "style.md" || name == "dictionary.md")) return true;
  return memory::storage::is_note_markdown_file(fs::path(std::string(folder)) / name);
}

void take_memory_folder(int folder, std::string_view prefix, const Tree* earlier, Tree& tree) {
  for (const auto& name : names_in(folder)) {
    if (!watched_memory_name(prefix, name)) continue;
    auto st = stat_at(folder, name);
    if (!st) continue;
    const std::string key = prefix.empty() ? name : std::string(prefix) + "/" + name;
    FileSeen seen = seen_of(*st);
    if (seen.regular) {
      if (const FileSeen* was = still(earlier ? &earlier->memory : nullptr, earlier ? earlier->read_at_ns : 0, key, seen)) {
        seen.text = was->text;
      } else {
        seen.text = read_at(folder, name, json_input::kMemoryFile.max_bytes, seen);
      }
    }
    tree.memory.emplace(key, std::move(seen));
  }
}

void take_skill_folder(int folder, const std::string& prefix, int depth, const Tree* earlier, Tree& tree) {
  for (const auto& name : names_in(folder)) {
    if (tree.skills.size() >= kMaxSkillFiles) return;
    auto st = stat_at(folder, name);
    if (!st) continue;
    const std::string key = prefix + "/" + name;
    if (S_ISDIR(st->st_mode)) {
      if (depth >= kMaxSkillDepth) continue;
      if (UniqueFd inner = open_folder(folder, name); inner.valid()) take_skill_folder(inner.get(), key, depth + 1, earlier, tree);
      continue;
    }
    FileSeen seen = seen_of(*st);
    if (seen.regular) {
      if (const FileSeen* was = still(earlier ? &earlier->skills : nullptr, earlier ? earlier->read_at_ns : 0, key, seen)) {
        seen.digest = was->digest;
      } else if (auto bytes = read_at(folder, name, kDigestBytes, seen)) {
        seen.digest = digest::sha256_hex(*bytes);
      }
    }
    tree.skills.emplace(key, std::move(seen));
  }
}

// The skills in force by their switches: a user skill when its state says
// so, a built-in one by its state or else its default. The hidden built-in
// skills are always on and cannot be switched.
std::map<std::string, bool> skills_in_force() {
  namespace skills = config::skills;
  std::map<std::string, bool> out;
  auto states = skills::storage::load_skill_states();
  if (!states) {
    logging::warn("[Agent] {}", states.error());
    return out;
  }
  for (const auto& [key, state] : *states) out[key] = state.enabled;
  for (const auto& builtin : skills::builtin::builtin_skills()) {
    if (skills::builtin::is_hidden_builtin(builtin.name)) continue;
    out.try_emplace(skills::storage::state_key(builtin.name, builtin.scope), builtin.enabled);
  }
  return out;
}

std::shared_ptr<const Tree> take_tree(const fs::path& data_dir, const Tree* earlier) {
  auto tree = std::make_shared<Tree>();
  tree->read_at_ns = now_ns();
  UniqueFd root(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return tree;
  if (UniqueFd memory = open_folder(root.get(), std::string(kMemory)); memory.valid()) {
    tree->memory_folder = true;
    take_memory_folder(memory.get(), "", earlier, *tree);
    if (UniqueFd knowledge = open_folder(memory.get(), std::string(kKnowledge)); knowledge.valid()) {
      tree->knowledge_folder = true;
      take_memory_folder(knowledge.get(), kKnowledge, earlier, *tree);
    }
  }
  if (UniqueFd skills = open_folder(root.get(), std::string(kSkills)); skills.valid()) {
    for (auto scope : {config::skills::SkillScope::VoiceInput, config::skills::SkillScope::VoiceAssistant}) {
      const std::string scope_name(config::skills::scope_name(scope));
      UniqueFd scope_folder = open_folder(skills.get(), scope_name);
      if (!scope_folder.valid()) continue;
      for (const auto& name : names_in(scope_folder.get())) {
        if (name.starts_with('.')) continue;
        if (UniqueFd skill = open_folder(scope_folder.get(), name); skill.valid()) {
          take_skill_folder(skill.get(), scope_name + "/" + name, 0, earlier, *tree);
        }
      }
    }
    if (auto st = stat_at(skills.get(), std::string(kStateFile))) tree->states_stamp = fs_util::stamp_of(*st);
  }
  // The switches are read again only when their file changed.
  const bool same_states = earlier && earlier->states_stamp == tree->states_stamp &&
                           (!tree->states_stamp || tree->states_stamp->changed_ns + kRacyNs < earlier->read_at_ns);
  tree->enabled = same_states ? earlier->enabled : skills_in_force();
  return tree;
}

std::string held_by(const types::ToolContext& context) {
  if (!context.approval) return {};
  return context.approval->surface == approval::Surface::ChatPage ? "chat" : "voice_assistant";
}

fs::path memory_relative(const std::string& key) { return fs::path(std::string(kMemory)) / key; }

std::optional<memory::storage::MemoryType> slot_of(const std::string& key) {
  if (key == "style.md") return memory::storage::MemoryType::Style;
  if (key == "dictionary.md") return memory::storage::MemoryType::Dictionary;
  return std::nullopt;
}

// Removes what the run put under a watched name.
Status remove_entry(const fs::path& data_dir, const std::string& key, const FileSeen& now) {
  const fs::path relative = memory_relative(key);
  if (S_ISDIR(now.mode)) return fs_util::remove_tree_beneath(data_dir, relative);
  return fs_util::unlink_beneath(data_dir, relative);
}

// Gives the file put back its earlier time: a note's times are its file's.
void keep_time(const fs::path& data_dir, const fs::path& relative, const FileSeen& was) {
  auto fd = fs_util::open_beneath(data_dir, relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(was.stamp.modified_ns / 1'000'000'000),
                        static_cast<long>(was.stamp.modified_ns % 1'000'000'000)}};
  (void)::futimens(fd->get(), times);
}

// Puts the earlier file back under its name.
Status put_back(const fs::path& data_dir, const std::string& key, const FileSeen& was, const FileSeen* now) {
  if (!was.text) return fail("its earlier text could not be read");
  const fs::path relative = memory_relative(key);
  if (now && !now->regular) {
    if (auto removed = remove_entry(data_dir, key, *now); !removed) return removed;
    now = nullptr;
  }
  if (was.links > 1) {
    // Another name elsewhere shares the file: written in place, so that the
    // names stay one file; a copy of it is never made here.
    if (now == nullptr || now->stamp.device != was.stamp.device || now->stamp.inode != was.stamp.inode) {
      if (now) (void)remove_entry(data_dir, key, *now);
      return fail("it is one file with a name elsewhere, which is not copied here");
    }
    auto fd = fs_util::open_beneath(data_dir, relative, O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (!fd) return fail(fd.error());
    if (auto written = fs_util::write_all(fd->get(), *was.text); !written) return written;
  } else if (auto written = fs_util::write_beneath(data_dir, relative, *was.text, was.mode & 07777); !written) {
    return fail(written.error().system_error);
  }
  keep_time(data_dir, relative, was);
  return {};
}

// A folder the run replaced (by a link, a file or nothing) is a folder again.
void repair_folder(const fs::path& data_dir, const fs::path& relative) {
  struct stat st{};
  const fs::path path = data_dir / relative;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (auto removed = fs_util::unlink_beneath(data_dir, relative); !removed) {
      logging::warn("[Agent] Could not remove what replaced {}: {}", relative.string(), removed.error());
    }
  }
  if (auto made = fs_util::make_dirs_beneath(data_dir, relative); !made) {
    logging::warn("[Agent] Could not make {} again: {}", relative.string(), made.error());
  }
}

// The text of the file as the run left it, for the user to judge: judged by
// what it is (another name of a key file is refused), within the memory
// file's size.
Result<std::string> text_left(const fs::path& data_dir, const std::string& key) {
  auto read = read_policy::read(data_dir / memory_relative(key), data_dir,
                                {.max_size = json_input::kMemoryFile.max_bytes});
  if (!read) return fail(read.error().open_error ? read.error().open_error->message() : read.error().refusal);
  if (read->place != read_policy::Place::Ordinary) return fail(std::string(read_policy::kConfigFileText));
  return std::move(read->bytes);
}

bool held_as_deletion(const std::string& key) {
  if (slot_of(key)) return false;  // a slot is never deleted
  return !(fs::path(key).parent_path() == kKnowledge &&
           memory::storage::always_loaded_knowledge_role(fs::path(key).filename().string()));
}

bool same_file(const FileSeen& a, const FileSeen& b) {
  if (a.regular != b.regular) return false;
  if (!a.regular) return true;  // neither is a note
  if (a.text && b.text) return *a.text == *b.text;
  return a.stamp == b.stamp && a.mode == b.mode;
}

// The skill of a skill file's key: "scope/name".
std::string skill_of(const std::string& key) {
  auto first = key.find('/');
  auto second = first == std::string::npos ? std::string::npos : key.find('/', first + 1);
  return second == std::string::npos ? key : key.substr(0, second);
}

}  // namespace

Snapshot::Snapshot() : tree_(std::make_shared<Tree>()) {}
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(const Snapshot&) = default;
Snapshot& Snapshot::operator=(const Snapshot&) = default;

std::shared_ptr<const Tree> Seen::last() const {
  rt::MutexLock lock(mutex_);
  return last_;
}

void Seen::remember(std::shared_ptr<const Tree> tree) {
  rt::MutexLock lock(mutex_);
  last_ = std::move(tree);
}

Snapshot take(const types::ToolContext& context) {
  std::shared_ptr<const Tree> earlier = context.memory_seen ? context.memory_seen->last() : nullptr;
  Snapshot out;
  out.tree_ = take_tree(context.data_dir, earlier.get());
  if (context.memory_seen) context.memory_seen->remember(out.tree_);
  return out;
}

std::vector<Change> settle(const Snapshot& before_snapshot, const types::ToolContext& context) {
  namespace held = memory::held_changes;
  const Tree& before = *before_snapshot.tree_;
  const fs::path& dir = context.data_dir;
  std::shared_ptr<const Tree> after = take_tree(dir, &before);
  std::vector<Change> changes;

  if (before.memory_folder && !after->memory_folder) repair_folder(dir, fs::path(std::string(kMemory)));
  if (before.knowledge_folder && !after->knowledge_folder) {
    repair_folder(dir, fs::path(std::string(kMemory)) / std::string(kKnowledge));
  }
  std::set<std::string> keys;
  for (const auto& [key, _] : before.memory) keys.insert(key);
  for (const auto& [key, _] : after->memory) keys.insert(key);
  const std::string by = held_by(context);
  memory::storage::CoreDocumentLocks* locks = context.app.state ? context.app.state->core_documents.get() : nullptr;
  for (const auto& key : keys) {
    auto b = before.memory.find(key);
    auto a = after->memory.find(key);
    const FileSeen* was = b != before.memory.end() && b->second.regular ? &b->second : nullptr;
    const FileSeen* now = a != after->memory.end() ? &a->second : nullptr;
    const bool now_file = now && now->regular;
    if (was == nullptr && now == nullptr) continue;
    if (was && now && same_file(*was, *now)) continue;
    if (!was && !now_file) {
      // Something that no reader takes for a note (a link, a FIFO): it goes.
      if (b != before.memory.end()) continue;  // it was there before
      if (auto removed = remove_entry(dir, key, *now); !removed) {
        changes.push_back({Change::Kind::Left, "memory/" + key, "new", removed.error()});
      } else {
        changes.push_back({Change::Kind::PutBack, "memory/" + key, "new", "it is not a plain file"});
      }
      continue;
    }
    Change change{Change::Kind::Held, "memory/" + key, !was ? "new" : now_file ? "changed" : "deleted", {}};
    held::HeldChange hold;
    hold.path = key;
    hold.by = by;
    std::optional<std::string> cannot_hold;
    if (now_file) {
      auto text = text_left(dir, key);
      if (text) {
        hold.text = std::move(*text);
      } else {
        cannot_hold = text.error();
      }
      hold.creates = !was && !slot_of(key);
    } else {
      hold.action = held::Action::Delete;
      if (!held_as_deletion(key)) cannot_hold = "it cannot be deleted";
    }
    auto undo = [&] { return was ? put_back(dir, key, *was, now) : remove_entry(dir, key, *now); };
    Status undone;
    if (auto slot = slot_of(key); slot && locks) {
      // Under the slot's lock, as every other writer of a slot.
      rt::RecursiveLock lock(locks->of(*slot));
      undone = undo();
    } else {
      undone = undo();
    }
    if (!undone) {
      change.kind = Change::Kind::Left;
      change.why = undone.error();
    } else if (cannot_hold) {
      change.kind = Change::Kind::PutBack;
      change.why = *cannot_hold;
    } else if (auto stored = held::hold(dir, std::move(hold)); !stored) {
      change.kind = Change::Kind::PutBack;
      change.why = stored.error();
    }
    changes.push_back(std::move(change));
  }

  // The skills: a changed one, or one the run turned on, is off again.
  auto changed_skills = std::set<std::string>{};
  {
    std::set<std::string> files;
    for (const auto& [key, _] : before.skills) files.insert(key);
    for (const auto& [key, _] : after->skills) files.insert(key);
    for (const auto& key : files) {
      auto b = before.skills.find(key);
      auto a = after->skills.find(key);
      const bool same = b != before.skills.end() && a != after->skills.end() && b->second.regular == a->second.regular &&
                        (b->second.digest && a->second.digest ? *b->second.digest == *a->second.digest
                                                              : b->second.stamp == a->second.stamp);
      if (!same) changed_skills.insert(skill_of(key));
    }
  }
  std::set<std::string> turn_off;
  for (const auto& [key, on] : after->enabled) {
    if (!on) continue;
    auto earlier = before.enabled.find(key);
    const bool was_on = earlier != before.enabled.end() && earlier->second;
    if (!was_on || changed_skills.contains(key)) turn_off.insert(key);
  }
  for (const auto& key : turn_off) {
    auto slash = key.find('/');
    auto scope = config::skills::parse_scope(std::string_view(key).substr(0, slash));
    if (slash == std::string::npos || !scope) continue;
    const std::string name = key.substr(slash + 1);
    if (auto off = config::skills::storage::toggle_skill_state(name, *scope, false); !off) {
      changes.push_back({Change::Kind::Left, "skills/" + key, {}, off.error()});
      continue;
    }
    changes.push_back({Change::Kind::SkillOff, "skills/" + key, {}, {}});
  }

  // Only what was put back is read again by the run's next command.
  if (context.memory_seen) context.memory_seen->remember(after);
  if (!changes.empty()) {
    for (const auto& change : changes) {
      logging::warn("[Agent] What the model ran changed {}: {}", change.path,
                    change.kind == Change::Kind::Held       ? "put back, held for review"
                    : change.kind == Change::Kind::SkillOff ? "turned off"
                    : change.kind == Change::Kind::PutBack  ? "put back"
                                                            : "could not be put back");
    }
    if (context.app.shell) {
      (void)context.app.shell->emit("memory-changed", nlohmann::json::object());
      if (!turn_off.empty()) (void)context.app.shell->emit("skills-changed", nlohmann::json::object());
    }
  }
  return changes;
}

std::string report(const std::vector<Change>& changes) {
  std::vector<std::string> held, put_back, left, skills;
  for (const auto& c : changes) {
    switch (c.kind) {
      case Change::Kind::Held: held.push_back(fmt::format("{} ({})", c.path, c.what)); break;
      case Change::Kind::PutBack: put_back.push_back(fmt::format("{} ({}: {})", c.path, c.what, c.why)); break;
      case Change::Kind::Left: left.push_back(fmt::format("{} ({})", c.path, c.why)); break;
      case Change::Kind::SkillOff: skills.push_back(c.path); break;
    }
  }
  std::string out;
  auto line = [&](std::string text) {
    if (!out.empty()) out += "\n";
    out += std::move(text);
  };
  if (!held.empty()) {
    line(fmt::format("This changed the memory that steers later runs. Each change was put back as it was and waits "
                     "for the user's review on the Memory page: {}. Tell the user it is waiting there; do not make "
                     "the change another way.",
                     fmt::join(held, ", ")));
  }
  if (!put_back.empty()) line(fmt::format("Put back as it was, not kept: {}.", fmt::join(put_back, ", ")));
  if (!skills.empty()) {
    line(fmt::format("Changed skills are off until the user turns them on again: {}.", fmt::join(skills, ", ")));
  }
  if (!left.empty()) line(fmt::format("Could not be put back: {}.", fmt::join(left, ", ")));
  return out;
}

}  // namespace agent::memory_watch
