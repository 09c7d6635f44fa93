#include "memory/held_changes.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "memory/storage.hpp"
#include "memory/storage_files.hpp"
#include "rt/mutex.hpp"

namespace memory::held_changes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeldFolder = ".held";
constexpr std::size_t kKeyChars = 16;
constexpr std::size_t kMaxDepth = 4;

fs::path held_dir(const fs::path& config_dir) { return storage::memory_dir(config_dir) / kHeldFolder; }

// Every file of one path shares the start of its name, so that a later
// change of the path replaces the earlier one by name alone.
std::string key_of(std::string_view path) { return digest::sha256_hex(path).substr(0, kKeyChars); }

// A file of the memory tree a model may change: plain names only, none
// hidden, not too deep.
bool plain_tree_path(std::string_view path) {
  if (path.empty() || !unicode_text::is_valid_utf8(path) || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part.starts_with('.') || ++parts > kMaxDepth) return false;
    start = end + 1;
  }
  return true;
}

std::optional<storage::MemoryType> slot_of(std::string_view path) {
  if (path == "style.md") return storage::MemoryType::Style;
  if (path == "dictionary.md") return storage::MemoryType::Dictionary;
  return std::nullopt;
}

std::string to_text(const HeldChange& c) {
  nlohmann::ordered_json j = {{"id", c.id},           {"path", c.path},       {"action", action_name(c.action)},
                              {"text", c.text},       {"creates", c.creates}, {"by", c.by},
                              {"held_at", c.held_at}};
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<HeldChange> from_text(std::string_view text) {
  auto j = json_input::parse(text, json_input::crash_cut(json_input::kMemoryFile));
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not an object");
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  HeldChange c;
  auto id = str("id");
  auto path = str("path");
  auto action = str("action");
  if (!id || id->empty() || !path || !plain_tree_path(*path) || !action || (*action != "write" && *action != "delete")) {
    return fail("not a held change");
  }
  c.id = std::move(*id);
  c.path = std::move(*path);
  c.action = *action == "write" ? Action::Write : Action::Delete;
  c.text = str("text").value_or("");
  auto creates = j->find("creates");
  c.creates = creates != j->end() && creates->is_boolean() && creates->get<bool>();
  c.by = str("by").value_or("");
  c.held_at = str("held_at").value_or("");
  return c;
}

struct Stored {
  HeldChange change;
  fs::path file;
};

// Every held change with its file, oldest first. A file that cannot be read
// costs that file only.
Result<std::vector<Stored>> stored(const fs::path& config_dir) {
  std::vector<Stored> out;
  const fs::path dir = held_dir(config_dir);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(fmt::format("Failed to read held memory changes: {}", std::strerror(errno)));
  }
  // A link planted in place of the folder is never followed.
  if (!S_ISDIR(st.st_mode)) return fail("Failed to read held memory changes: not a folder");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("Failed to read held memory changes: {}", ec.message()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    std::error_code type_ec;
    if (file.extension() != ".json" || !fs::is_regular_file(it->symlink_status(type_ec))) continue;
    auto text = storage::read_tree_file(config_dir, file, json_input::kMemoryFile.max_bytes);
    auto change = text ? from_text(*text) : Result<HeldChange>(std::unexpected(text.error()));
    if (!change || !file.filename().string().starts_with(key_of(change->path) + "-")) {
      logging::warn("[Memory] Skipped a held change that cannot be read: {}", file.filename().string());
      continue;
    }
    out.push_back({std::move(*change), file});
  }
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return std::tie(a.change.held_at, a.change.id) < std::tie(b.change.held_at, b.change.id);
  });
  return out;
}

Status remove_file(const fs::path& config_dir, const fs::path& file) {
  auto relative = storage::tree_relative(config_dir, file);
  if (!relative) return fail(relative.error());
  if (auto removed = fs_util::unlink_beneath(config_dir, *relative); !removed) {
    return fail(fmt::format("Failed to remove a held memory change: {}", removed.error()));
  }
  return {};
}

Result<Stored> find(const fs::path& config_dir, std::string_view id) {
  auto all = stored(config_dir);
  if (!all) return fail(all.error());
  for (auto& s : *all) {
    if (s.change.id == id) return std::move(s);
  }
  return fail(std::string(kNoSuchChange));
}

bool exists_no_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file is still the one the user saw beside the change; asked
// where the change takes effect (under the slot's lock for a core slot).
Status still_as_shown(const fs::path& config_dir, const HeldChange& c, const std::optional<std::string>& expected) {
  if (!expected || c.creates) return {};
  auto now = current_text(config_dir, c);
  if (!now) return fail(now.error());
  if (revision_of(*now) != *expected) return fail(std::string(storage::kRevisionConflict));
  return {};
}

// Puts the accepted change in place; the path it took.
Result<std::string> apply(const fs::path& config_dir, storage::CoreDocumentLocks& locks, const HeldChange& c,
                          const std::optional<std::string>& expected) {
  const fs::path target = storage::memory_dir(config_dir) / c.path;
  if (auto slot = slot_of(c.path)) {
    if (c.action == Action::Delete) return fail(fmt::format("Cannot delete core memory file ({})", c.path));
    rt::RecursiveLock lock(locks.of(*slot));
    if (auto same = still_as_shown(config_dir, c, expected); !same) return fail(same.error());
    if (auto made = storage::make_tree_dir(config_dir, target.parent_path()); !made) return fail(made.error());
    if (auto written = storage::write_text_atomically(config_dir, target, c.text); !written) return fail(written.error());
    return c.path;
  }
  if (c.action == Action::Delete) {
    if (fs::path(c.path).parent_path() == storage::kKnowledgeFolder &&
        storage::always_loaded_knowledge_role(fs::path(c.path).filename().string())) {
      return fail("Built-in knowledge cannot be deleted; clear its body instead");
    }
    if (auto same = still_as_shown(config_dir, c, expected); !same) return fail(same.error());
    // Gone already: what the user accepted holds.
    if (!exists_no_link(target)) return c.path;
    auto relative = storage::tree_relative(config_dir, target);
    if (!relative) return fail(relative.error());
    if (auto removed = fs_util::unlink_beneath(config_dir, *relative); !removed) {
      return fail(fmt::format("Failed to delete {}: {}", c.path, removed.error()));
    }
    return c.path;
  }
  if (auto made = storage::make_tree_dir(config_dir, target.parent_path()); !made) return fail(made.error());
  if (!c.creates) {
    if (auto same = still_as_shown(config_dir, c, expected); !same) return fail(same.error());
    if (auto written = storage::write_text_atomically(config_dir, target, c.text); !written) return fail(written.error());
    return c.path;
  }
  // A new note never replaces one made meanwhile under the same name.
  std::string system_error;
  auto placed = storage::place_without_overwrite(
      target.parent_path(), target.filename().string(),
      [&](const fs::path& free) {
        auto created = storage::write_new_file(config_dir, free, c.text);
        if (!created) system_error = created.error();
        return !created ? EIO : *created ? 0 : EEXIST;
      },
      UINT32_MAX);
  if (!placed) return fail(fmt::format("Failed to create {}: {}", c.path, system_error));
  const fs::path parent = fs::path(c.path).parent_path();
  return (parent / *placed).string();
}

}  // namespace

std::string_view action_name(Action action) { return action == Action::Write ? "write" : "delete"; }

Result<HeldChange> hold(const fs::path& config_dir, HeldChange change) {
  if (!plain_tree_path(change.path)) return fail(fmt::format("Not a file of the memory tree: {}", change.path));
  auto all = stored(config_dir);
  if (!all) return fail(all.error());
  const std::string key = key_of(change.path);
  std::vector<fs::path> earlier;
  for (const auto& s : *all) {
    if (s.change.path == change.path) earlier.push_back(s.file);
  }
  if (earlier.empty() && all->size() >= kMaxHeld) return fail(std::string(kTooMany));
  change.id = random_id::uuid_v4();
  change.held_at = storage::format_timestamp(std::chrono::system_clock::now());
  const fs::path dir = held_dir(config_dir);
  if (auto made = storage::make_tree_dir(config_dir, dir); !made) return fail(made.error());
  const fs::path file = dir / (key + "-" + change.id + ".json");
  if (auto written = storage::write_text_atomically(config_dir, file, to_text(change)); !written) {
    return fail(written.error());
  }
  // Written first, then the earlier ones go: a crash between keeps both,
  // never neither.
  for (const auto& old : earlier) {
    if (auto removed = remove_file(config_dir, old); !removed) logging::warn("[Memory] {}", removed.error());
  }
  return change;
}

Result<std::optional<HeldChange>> held_for(const fs::path& config_dir, std::string_view path) {
  auto all = stored(config_dir);
  if (!all) return fail(all.error());
  std::optional<HeldChange> out;
  for (auto& s : *all) {
    if (s.change.path == path) out = std::move(s.change);  // the newest wins
  }
  return out;
}

Result<std::vector<HeldChange>> list(const fs::path& config_dir) {
  auto all = stored(config_dir);
  if (!all) return fail(all.error());
  std::vector<HeldChange> out;
  out.reserve(all->size());
  for (auto& s : *all) out.push_back(std::move(s.change));
  return out;
}

Result<std::optional<std::string>> current_text(const fs::path& config_dir, const HeldChange& change) {
  if (change.creates) return std::optional<std::string>{};
  const fs::path target = storage::memory_dir(config_dir) / change.path;
  if (!exists_no_link(target)) return std::optional<std::string>{};
  auto text = storage::read_tree_file(config_dir, target, json_input::kMemoryFile.max_bytes);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::string revision_of(const std::optional<std::string>& current) {
  return current ? digest::sha256_hex(*current) : std::string();
}

Result<HeldChange> accept(const fs::path& config_dir, storage::CoreDocumentLocks& locks, std::string_view id,
                          const std::optional<std::string>& expected_revision) {
  auto found = find(config_dir, id);
  if (!found) return fail(found.error());
  auto placed = apply(config_dir, locks, found->change, expected_revision);
  if (!placed) return fail(placed.error());
  if (auto removed = remove_file(config_dir, found->file); !removed) logging::warn("[Memory] {}", removed.error());
  logging::info("[Memory] The user accepted a held {} of {}", action_name(found->change.action), *placed);
  HeldChange done = std::move(found->change);
  done.path = std::move(*placed);
  return done;
}

Status refuse(const fs::path& config_dir, std::string_view id) {
  auto found = find(config_dir, id);
  if (!found) return fail(found.error());
  if (auto removed = remove_file(config_dir, found->file); !removed) return removed;
  logging::info("[Memory] The user refused a held {} of {}", action_name(found->change.action), found->change.path);
  return {};
}

Status withdraw(const fs::path& config_dir, std::string_view path) {
  auto all = stored(config_dir);
  if (!all) return fail(all.error());
  for (const auto& s : *all) {
    if (s.change.path != path) continue;
    if (auto removed = remove_file(config_dir, s.file); !removed) return removed;
  }
  return {};
}

}  // namespace memory::held_changes
