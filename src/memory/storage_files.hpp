#pragma once
// The files of the memory tree, apart from its notes: its folders, names safe
// as file names and free names beside taken ones, atomic writes, and the time
// stamps of its records. Both the notes (`storage`) and the write histories
// (`learning_history`) build on these, and a renamed note moves its history.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace memory::storage {

inline constexpr std::string_view kKnowledgeFolder = "knowledge";

using Timestamp = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with milliseconds: "2025-01-31T08:05:09.123Z".
std::string format_timestamp(Timestamp time);

// `memory` and `memory/knowledge` below the configuration directory.
std::filesystem::path memory_dir(const std::filesystem::path& config_dir);
std::filesystem::path knowledge_dir(const std::filesystem::path& config_dir);

// Every file of the memory tree lies below the configuration directory
// `config_dir` and is reached from it without following a link: a link
// planted in the tree is never read, written or written through.

// Replaces `target` through a new private temporary file beside it (flushed
// to storage, then renamed over the target).
Status write_text_atomically(const std::filesystem::path& config_dir, const std::filesystem::path& target,
                             std::string_view text);

// Writes a new private file at `target` through a temporary file beside it;
// false, with nothing written, when something already exists there.
Result<bool> write_new_file(const std::filesystem::path& config_dir, const std::filesystem::path& target,
                            std::string_view text);

// The contents of the file at `path`, of at most `max_bytes`.
Result<std::string> read_tree_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                                   std::size_t max_bytes);

// Creates the folder `dir` and its missing parents (0700).
Status make_tree_dir(const std::filesystem::path& config_dir, const std::filesystem::path& dir);

// `path` as the names below `config_dir`; an error when it lies elsewhere.
Result<std::filesystem::path> tree_relative(const std::filesystem::path& config_dir, const std::filesystem::path& path);

struct SplitName {
  std::string_view stem;
  std::optional<std::string_view> extension;  // without the "."
};
// The extension is the text after the last "."; a name whose last "." is its
// first or last character has none ("notes", ".env" and "file." have none).
SplitName split_file_extension(std::string_view name);

// A name safe as a file name on every desktop: control characters and
// `"*/:<>?\|` become "_", white space and dots are trimmed from both ends, a
// device name (CON, LPT1, ...) gets a leading "_", and the result is cut to
// 180 bytes keeping an extension of up to 32 bytes. `fallback` replaces an
// empty result.
std::string make_safe_file_name(std::string_view name, std::string_view fallback);
// make_safe_file_name with the fallback "untitled".
std::string sanitize_filename(std::string_view title);
// "name" for n = 1; "stem (n)" plus "." and the extension when there is one.
std::string numbered_file_name(std::string_view file_name, std::uint64_t n);

// Puts something at a free name of `dir` without ever replacing a file:
// calls `place` with `dir` / numbered_file_name(file_name, n) for n = 1, 2,
// ... up to `max_n` while it answers EEXIST. `place` answers 0 or an errno
// value. Gives the name used, or the errno value that ended the search
// (EEXIST when every name up to `max_n` was taken).
std::expected<std::string, int> place_without_overwrite(const std::filesystem::path& dir, std::string_view file_name,
                                                        const std::function<int(const std::filesystem::path&)>& place,
                                                        std::uint64_t max_n);

}  // namespace memory::storage
