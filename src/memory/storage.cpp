#include "memory/storage.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/text.hpp"
#include "memory/learning_history.hpp"
#include "memory/parser.hpp"

namespace memory::storage {

namespace {

constexpr std::string_view kNoteExtension = ".md";
constexpr std::size_t kPreviewChars = 160;

struct TypeRow {
  MemoryType type;
  std::string_view name;
  std::string_view debug_name;
  std::string_view file;  // empty for notes
};

constexpr std::array<TypeRow, 5> kTypes = {{
    {MemoryType::Dictionary, "dictionary", "Dictionary", "dictionary.md"},
    {MemoryType::Style, "style", "Style", "style.md"},
    {MemoryType::User, "user", "User", "user.md"},
    {MemoryType::Preference, "preference", "Preference", "preference.md"},
    {MemoryType::Note, "note", "Note", ""},
}};

const TypeRow& row(MemoryType type) { return kTypes[static_cast<std::size_t>(type)]; }

std::string errno_text(int err) { return std::strerror(err); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Timestamp to_timestamp(const struct statx_timestamp& t) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds(t.tv_sec) +
                                                                   std::chrono::nanoseconds(t.tv_nsec)));
}

struct FileTimes {
  Timestamp created;
  Timestamp modified;
};

FileTimes file_times(const std::filesystem::path& path) {
  struct statx st{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &st) != 0) return {};
  Timestamp modified = to_timestamp(st.stx_mtime);
  // Not every file system keeps a birth time; the last change is the best stand-in.
  Timestamp created = (st.stx_mask & STATX_BTIME) ? to_timestamp(st.stx_btime) : modified;
  return {created, modified};
}

// The two core slots that notes commands may name by id.
std::optional<MemoryType> core_alias(std::string_view id) {
  if (id == "dictionary" || id == "Dictionary" || id == "dictionary.md") return MemoryType::Dictionary;
  if (id == "style" || id == "Style" || id == "style.md") return MemoryType::Style;
  return std::nullopt;
}

std::string_view strip_note_extension(std::string_view name) {
  if (name.ends_with(kNoteExtension)) name.remove_suffix(kNoteExtension.size());
  return name;
}

// The body as written: trailing white space removed, one final line break.
std::string normalized_body(std::string_view content) {
  std::string_view body = config::text::trim_end(content);
  if (body.empty()) return {};
  std::string out(body);
  out += '\n';
  return out;
}

Result<std::filesystem::path> root() { return config::get_config_dir(); }

// A loaded note or slot with the file it lives in, below `root` (the
// configuration directory).
struct Loaded {
  MemoryFile file;
  std::filesystem::path path;
  std::filesystem::path root;
};

Result<Loaded> read_memory_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                                MemoryType type, std::string id, std::string title) {
  auto text = read_tree_file(config_dir, path, json_input::kMemoryFile.max_bytes);
  if (!text) return fail(fmt::format("Failed to read memory file: {}", text.error()));
  auto [frontmatter, body] = parser::parse_frontmatter_full(*text);
  FileTimes times = file_times(path);
  MemoryFile file;
  file.meta = {std::move(id), std::move(title), type, times.created, times.modified,
               std::move(frontmatter.description)};
  file.content = std::move(body);
  file.revision = sha256_hex(*text);
  return Loaded{std::move(file), path, config_dir};
}

// Creates the slot's file with an empty body unless something exists there.
Status create_default_core_file(const std::filesystem::path& config_dir, const std::filesystem::path& path) {
  if (auto made = make_tree_dir(config_dir, path.parent_path()); !made) return made;
  auto created = write_new_file(config_dir, path, "");
  if (!created) return fail(created.error());
  if (*created) logging::info("Created default core memory file: {}", path.string());
  return {};
}

Result<Loaded> load_core_at(const std::filesystem::path& config_dir, MemoryType type) {
  const TypeRow& r = row(type);
  if (r.file.empty()) return fail(fmt::format("Memory type {} does not have a fixed filename", r.debug_name));
  std::filesystem::path path = memory_dir(config_dir) / r.file;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto created = create_default_core_file(config_dir, path); !created) return fail(created.error());
  }
  return read_memory_file(config_dir, path, type, std::string(r.name), std::string(r.debug_name));
}

// The file of a knowledge note by its id; the id is never joined to a path
// unless it is one plain file name.
Result<std::filesystem::path> find_note_file(const std::filesystem::path& config_dir, std::string_view id) {
  std::string_view stem = strip_note_extension(id);
  auto not_found = [&] { return fail(fmt::format("Note '{}' not found", id)); };
  if (stem.empty() || stem.starts_with('.') || stem.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return not_found();
  }
  std::filesystem::path path = knowledge_dir(config_dir) / (std::string(stem) + std::string(kNoteExtension));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  return path;
}

Result<Loaded> load_note_file(const std::filesystem::path& config_dir, const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  return read_memory_file(config_dir, path, MemoryType::Note, stem, stem);
}

Result<Loaded> load_any(const std::filesystem::path& config_dir, std::string_view id) {
  if (auto core = core_alias(id)) return load_core_at(config_dir, *core);
  auto path = find_note_file(config_dir, id);
  if (!path) return fail(path.error());
  return load_note_file(config_dir, *path);
}

Status write_note(const Loaded& loaded, const parser::Frontmatter& frontmatter, std::string_view content) {
  return write_text_atomically(loaded.root, loaded.path, note_file_text(frontmatter.description, content));
}

Result<MemoryFile> read_back(const Loaded& loaded) {
  auto again = read_memory_file(loaded.root, loaded.path, loaded.file.meta.type, loaded.file.meta.id,
                                loaded.file.meta.title);
  if (!again) return fail(again.error());
  return std::move(again->file);
}

std::optional<std::string> trimmed_description(const std::optional<std::string>& description) {
  if (!description || config::text::is_blank(*description)) return std::nullopt;
  return std::string(config::text::trim(*description));
}

bool revision_differs(const std::optional<std::string>& expected, const std::string& revision) {
  if (!expected) return false;
  std::string_view e = config::text::trim(*expected);
  return !e.empty() && e != revision;
}

std::vector<std::string> heading_titles(std::string_view body) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view t = config::text::trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::size_t level = 0;
    while (level < t.size() && t[level] == '#') ++level;
    if (level == 0 || level > 6 || (level < t.size() && t[level] != ' ' && t[level] != '\t')) continue;
    std::string_view title = config::text::trim(t.substr(level));
    while (title.ends_with('#')) title.remove_suffix(1);
    title = config::text::trim(title);
    if (!title.empty()) out.emplace_back(title);
  }
  return out;
}

std::string preview_of(std::string_view body) {
  std::string out;
  std::size_t chars = 0;
  bool space = false;
  std::string_view t = config::text::trim(body);
  for (std::size_t i = 0; i < t.size() && chars < kPreviewChars;) {
    std::size_t at = i;
    char32_t c = config::text::next_code_point(t, i);
    if (config::text::is_space(c)) {
      space = true;
      continue;
    }
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    out.append(t.substr(at, i - at));
    ++chars;
  }
  return out;
}

NoteSummary summarize(const MemoryFile& file) {
  NoteSummary s;
  s.id = file.meta.id;
  s.title = file.meta.title;
  s.body_preview = preview_of(file.content);
  s.updated_at = file.meta.updated_at;
  s.type = file.meta.type;
  s.description = file.meta.description;
  s.heading_titles = heading_titles(file.content);
  if (file.meta.type == MemoryType::Note) {
    if (auto role = always_loaded_knowledge_role(file.meta.title)) s.always_load_role = std::string(*role);
  }
  return s;
}

}  // namespace

std::string_view memory_type_name(MemoryType type) { return row(type).name; }
std::string_view memory_type_debug_name(MemoryType type) { return row(type).debug_name; }

std::optional<MemoryType> parse_memory_type(std::string_view name) {
  for (const auto& r : kTypes) {
    if (r.name == name) return r.type;
  }
  return std::nullopt;
}

Result<MemoryFile> load_core_memory(MemoryType type) {
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_core_at(*dir, type);
  if (!loaded) return fail(loaded.error());
  return std::move(loaded->file);
}

std::recursive_mutex& CoreDocumentLocks::of(MemoryType type) {
  if (type == MemoryType::Dictionary) return dictionary_;
  return type == MemoryType::Style ? style_ : other_;
}

Result<MemoryFile> save_core_memory_content(CoreDocumentLocks& locks, MemoryType type, std::string_view content) {
  std::lock_guard lock(locks.of(type));
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_core_at(*dir, type);
  if (!loaded) return fail(loaded.error());
  // A core slot is plain text: what was sent is what the file holds.
  if (auto written = write_text_atomically(loaded->root, loaded->path, content); !written) return fail(written.error());
  return read_back(*loaded);
}

Result<std::vector<NoteSummary>> list_all_notes() {
  auto dir = root();
  if (!dir) return fail(dir.error());
  std::vector<NoteSummary> out;
  for (MemoryType type : {MemoryType::Style, MemoryType::Dictionary}) {
    if (auto core = load_core_at(*dir, type)) {
      out.push_back(summarize(core->file));
    } else {
      logging::warn("[Memory] {}", core.error());
    }
  }
  std::error_code ec;
  // A linked folder is not listed: its notes could not be read anyway.
  struct stat folder{};
  for (const auto& p : {memory_dir(*dir), knowledge_dir(*dir)}) {
    if (::lstat(p.c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode)) {
      logging::warn("[Memory] {} is not a folder; its notes are not listed", p.string());
      return out;
    }
  }
  std::filesystem::directory_iterator it(knowledge_dir(*dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("Failed to read knowledge directory: {}", ec.message()));
  }
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    struct stat st{};
    if (!is_note_markdown_file(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto note = load_note_file(*dir, path)) {
      out.push_back(summarize(note->file));
    } else {
      logging::warn("[Memory] {}", note.error());
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NoteSummary& a, const NoteSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

Result<MemoryFile> load_note(std::string_view id) {
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_any(*dir, config::text::trim(id));
  if (!loaded) return fail(loaded.error());
  return std::move(loaded->file);
}

Result<MemoryFile> create_note(std::string_view title) {
  auto dir = root();
  if (!dir) return fail(dir.error());
  std::filesystem::path folder = knowledge_dir(*dir);
  if (auto made = make_tree_dir(*dir, folder); !made) {
    return fail(fmt::format("Failed to create note: {}", made.error()));
  }
  std::string name = sanitize_filename(config::text::trim(title)) + std::string(kNoteExtension);
  std::string system_error;
  auto placed = place_without_overwrite(
      folder, name,
      [&](const std::filesystem::path& target) {
        auto created = write_new_file(*dir, target, "");
        if (!created) system_error = created.error();
        return !created ? EIO : *created ? 0 : EEXIST;
      },
      UINT32_MAX);
  if (!placed) return fail(fmt::format("Failed to create note: {}", system_error));
  logging::info("Created note: {}", *placed);
  auto loaded = load_note_file(*dir, folder / *placed);
  if (!loaded) return fail(loaded.error());
  return std::move(loaded->file);
}

Result<MemoryFile> save_note_with_metadata(std::string_view id, std::string_view content,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& expected_revision) {
  std::string_view trimmed = config::text::trim(id);
  if (core_alias(trimmed)) return fail(fmt::format("Cannot set frontmatter on core memory slot ({})", id));
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_any(*dir, trimmed);
  if (!loaded) return fail(loaded.error());
  if (revision_differs(expected_revision, loaded->file.revision)) return fail(std::string(kRevisionConflict));
  parser::Frontmatter frontmatter{trimmed_description(description)};
  if (auto written = write_note(*loaded, frontmatter, content); !written) return fail(written.error());
  return read_back(*loaded);
}

Result<MemoryFile> save_note_content(std::string_view id, std::string_view content) {
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_any(*dir, config::text::trim(id));
  if (!loaded) return fail(loaded.error());
  parser::Frontmatter frontmatter{loaded->file.meta.description};
  if (auto written = write_note(*loaded, frontmatter, content); !written) return fail(written.error());
  return read_back(*loaded);
}

Result<MemoryFile> save_knowledge_note_snapshot(std::string_view id, std::string_view title, std::string_view content,
                                                const std::optional<std::string>& description,
                                                std::string_view expected_revision) {
  std::string_view expected = config::text::trim(expected_revision);
  if (expected.empty()) return fail(std::string(kRevisionConflict));
  std::string_view trimmed_id = config::text::trim(id);
  if (core_alias(trimmed_id)) return fail(fmt::format("Cannot save knowledge snapshot for core memory slot ({})", id));
  std::string_view new_title = config::text::trim(title);
  if (auto role = always_loaded_knowledge_role(trimmed_id)) {
    if (new_title != strip_note_extension(trimmed_id)) return fail("Built-in knowledge names cannot be changed");
  }
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto loaded = load_any(*dir, trimmed_id);
  if (!loaded) return fail(loaded.error());
  if (expected != loaded->file.revision) return fail(std::string(kRevisionConflict));
  if (new_title.empty()) return fail("Note title cannot be empty");
  parser::Frontmatter frontmatter{trimmed_description(description)};
  if (auto written = write_note(*loaded, frontmatter, content); !written) return fail(written.error());

  std::string old_id = loaded->file.meta.id;
  std::filesystem::path folder = loaded->path.parent_path();
  std::string wanted = sanitize_filename(new_title) + std::string(kNoteExtension);
  if (wanted != loaded->path.filename().string()) {
    std::filesystem::path from = loaded->path;
    // Renamed inside the folder reached without a link, never through one.
    auto relative = tree_relative(*dir, folder);
    if (!relative) return fail(fmt::format("Failed to rename note: {}", relative.error()));
    auto folder_fd = fs_util::open_beneath(*dir, *relative, O_RDONLY | O_DIRECTORY);
    if (!folder_fd) return fail(fmt::format("Failed to rename note: {}", folder_fd.error()));
    auto placed = place_without_overwrite(
        folder, wanted,
        [&](const std::filesystem::path& target) {
          return ::renameat2(folder_fd->get(), from.filename().c_str(), folder_fd->get(), target.filename().c_str(),
                             RENAME_NOREPLACE) == 0
                     ? 0
                     : errno;
        },
        UINT32_MAX);
    if (!placed) return fail(fmt::format("Failed to rename note: {}", errno_text(placed.error())));
    loaded->path = folder / *placed;
  }
  auto renamed = load_note_file(*dir, loaded->path);
  if (!renamed) return fail(renamed.error());
  if (renamed->file.meta.id != old_id) {
    if (auto moved = learning_history::rename_knowledge_history(*dir, old_id, renamed->file.meta.id); !moved) {
      logging::warn("[Storage] Failed to migrate knowledge learning history during rename");
    }
  }
  return std::move(renamed->file);
}

Status delete_note(std::string_view id) {
  std::string_view trimmed = config::text::trim(id);
  if (core_alias(trimmed)) return fail(fmt::format("Cannot delete core memory file ({})", id));
  if (always_loaded_knowledge_role(trimmed)) return fail("Built-in knowledge cannot be deleted; clear its body instead");
  auto dir = root();
  if (!dir) return fail(dir.error());
  auto path = find_note_file(*dir, trimmed);
  if (!path) return fail(path.error());
  auto relative = tree_relative(*dir, *path);
  if (!relative) return fail(fmt::format("Failed to delete note: {}", relative.error()));
  if (auto removed = fs_util::unlink_beneath(*dir, *relative); !removed) {
    return fail(fmt::format("Failed to delete note: {}", removed.error()));
  }
  logging::info("Deleted note: {}", trimmed);
  return {};
}

std::string note_file_text(const std::optional<std::string>& description, std::string_view content) {
  return parser::serialize_with_full_frontmatter(parser::Frontmatter{trimmed_description(description)},
                                                 normalized_body(content));
}

bool is_note_markdown_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::string folder = path.parent_path().filename().string();
  if (name.starts_with('.') || folder.starts_with('.') || path.extension() != kNoteExtension) return false;
  if (folder == kKnowledgeFolder) return true;
  return std::none_of(kTypes.begin(), kTypes.end(), [&](const TypeRow& r) { return !r.file.empty() && r.file == name; });
}

std::optional<std::string_view> always_loaded_knowledge_role(std::string_view name) {
  std::string_view stem = strip_note_extension(config::text::trim(name));
  if (stem == "About Me") return "about_me";
  if (stem == "FAQ") return "business_faq";
  return std::nullopt;
}

Result<std::filesystem::path> get_memory_open_dir(const std::optional<std::string>& target) {
  auto dir = root();
  if (!dir) return fail(dir.error());
  std::string_view t = target ? config::text::trim(*target) : std::string_view("root");
  std::filesystem::path folder;
  if (t.empty() || t == "root" || t == "memory") {
    folder = memory_dir(*dir);
  } else if (t == "knowledge" || t == "topics") {
    folder = knowledge_dir(*dir);
  } else {
    return fail(fmt::format("Unknown memory directory target: {}", t));
  }
  if (auto made = make_tree_dir(*dir, folder); !made) {
    return fail(fmt::format("Failed to create memory directory: {}", made.error()));
  }
  return folder;
}

}  // namespace memory::storage
