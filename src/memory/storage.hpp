#pragma once
// The memory tree of the configuration directory: the core memory slots
// (dictionary.md, style.md, user.md, preference.md in `memory/`) and the
// knowledge notes (`memory/knowledge/<title>.md`). A note's id and title are
// its file name without ".md"; its times are those of its file; its only
// header key is `description`. Every operation resolves the configuration
// directory itself. Thread-compatible: writes are atomic, but a revision test
// and the write after it are not one step.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "memory/storage_files.hpp"

namespace memory::storage {

enum class MemoryType { Dictionary, Style, User, Preference, Note };

// "dictionary", "style", "user", "preference", "note".
std::string_view memory_type_name(MemoryType type);
std::optional<MemoryType> parse_memory_type(std::string_view name);
// "Dictionary", "Style", ... as messages name the type.
std::string_view memory_type_debug_name(MemoryType type);

struct MemoryMeta {
  std::string id;
  std::string title;
  MemoryType type = MemoryType::Note;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> description;
};

struct MemoryFile {
  MemoryMeta meta;
  std::string content;   // the body, without the header
  std::string revision;  // lower-case hex SHA-256 of the whole file as read
};

struct NoteSummary {
  std::string id;
  std::string title;
  std::string body_preview;
  Timestamp updated_at;
  MemoryType type = MemoryType::Note;
  std::optional<std::string> description;
  std::vector<std::string> heading_titles;
  std::optional<std::string> always_load_role;
};

inline constexpr std::string_view kRevisionConflict = "MEMORY_REVISION_CONFLICT";

// The locks of one program's core slot files. The program makes one with its
// application state and hands it to every writer of a slot (the page's
// editor, the dictionary list, learning, the preference moved out of
// config.json); a test makes its own. Thread-safe.
class CoreDocumentLocks {
 public:
  // Held by every read-change-write of a core slot's file, so that no writer
  // loses another's change. Recursive: a holder may save through
  // save_core_memory_content.
  std::recursive_mutex& of(MemoryType type);

 private:
  std::recursive_mutex style_;
  std::recursive_mutex dictionary_;
  std::recursive_mutex other_;
};

// Reads a core slot, creating its file with an empty body when missing.
Result<MemoryFile> load_core_memory(MemoryType type);
// Replaces a core slot's content (creating the file when missing) under the
// slot's lock.
Result<MemoryFile> save_core_memory_content(CoreDocumentLocks& locks, MemoryType type, std::string_view content);

// The style and dictionary slots and the knowledge notes, newest first.
Result<std::vector<NoteSummary>> list_all_notes();

// An id naming the dictionary or style slot reads that slot; any other id
// (with or without ".md") names a knowledge note.
Result<MemoryFile> load_note(std::string_view id);
// An empty knowledge note under a unique file name made from the title.
Result<MemoryFile> create_note(std::string_view title);
Result<MemoryFile> save_note_with_metadata(std::string_view id, std::string_view content,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& expected_revision);
Result<MemoryFile> save_note_content(std::string_view id, std::string_view content);
Result<MemoryFile> save_knowledge_note_snapshot(std::string_view id, std::string_view title, std::string_view content,
                                                const std::optional<std::string>& description,
                                                std::string_view expected_revision);
Status delete_note(std::string_view id);
// The whole file of a note whose body is `content`, with `description` in
// its header, as a save writes it.
std::string note_file_text(const std::optional<std::string>& description, std::string_view content);

// By the path text only: neither the name nor its folder starts with ".", the
// extension is exactly ".md", and outside a folder named "knowledge" the name
// is not one of the core slot files.
bool is_note_markdown_file(const std::filesystem::path& path);

// "about_me" for "About Me", "business_faq" for "FAQ" (a name or a file name,
// trimmed, compared exactly); none for other names.
std::optional<std::string_view> always_loaded_knowledge_role(std::string_view name);

// The folder "open_memory_dir" opens: `memory` for no target, "", "root" or
// "memory"; `memory/knowledge` for "knowledge" or "topics" (trimmed). Created
// when missing.
Result<std::filesystem::path> get_memory_open_dir(const std::optional<std::string>& target);

}  // namespace memory::storage
